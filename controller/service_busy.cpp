#include "controller/service_busy.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "control/dsqxuiapi.h"
#include "control/qxipc.h"
#include "controller/service_connect.h"
#include "controller/session_values.h"
#include "foundation/bigendian.h"
#include "foundation/log.h"
#include "foundation/stop_request.h"
#include "foundation/tlv.h"

namespace qxui {

namespace {

const char kTag[] = "qxui";

// The handle no session has: the service answers "no such session".
constexpr unsigned int kNoSessionHandle = 0;

int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the service's answer on `fd`: kFree once a whole frame of the
// attach reply has come, kBusy when the service ended the connection
// first, kStopped on a sign-out, kUnknown at the deadline.
ServiceAvailability awaitAnswer(int fd, std::chrono::steady_clock::time_point deadline) {
    unsigned char frame[kDsIpcFrameHeaderSize];
    size_t have = 0;
    for (;;) {
        if (qxuiStopRequested())
            return ServiceAvailability::kStopped;
        pollfd p = {fd, POLLIN, 0};
        int ready = DsPollUnlessStopped(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == ECANCELED)
            return ServiceAvailability::kStopped;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ServiceAvailability::kUnknown;
        // The header says enough: only a served connection is answered.
        ssize_t n = recv(fd, frame + have, sizeof frame - have, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE)))
            return ServiceAvailability::kBusy;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n < 0)
            return ServiceAvailability::kUnknown;
        have += static_cast<size_t>(n);
        if (have == sizeof frame) {
            unsigned int type = DSGetBE32(frame + 4);
            if (type == kUiMsgAttachReply)
                return ServiceAvailability::kFree;
            DS_LOG(kTag, 10, "the service answered the question with message %u", type);
            return ServiceAvailability::kUnknown;
        }
    }
}

}  // namespace

ServiceAvailability askServiceAvailability(unsigned short port, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    IpcConnection* c = nullptr;
    switch (connectToService(port, waitMs, &c)) {
    case ServiceConnect::kReached:
        break;
    case ServiceConnect::kStopped:
        return ServiceAvailability::kStopped;
    case ServiceConnect::kClosed:
        return ServiceAvailability::kBusy;
    case ServiceConnect::kUnreachable:
        return ServiceAvailability::kUnknown;
    }
    TLVMessage question;
    question.addGroup(kUiGroupHandle);
    question.addInt32(1, kNoSessionHandle);
    ServiceAvailability answer = ServiceAvailability::kUnknown;
    // A connection the service closes at once may fail the send already.
    if (c->sendMessage(kUiMsgAttach, question.getPacket(), 0))
        answer = awaitAnswer(c->getSocket(), deadline);
    else
        answer = ServiceAvailability::kBusy;
    c->disconnect();
    return answer;
}

}  // namespace qxui
