/*
 * Draws a non-zero random 32-bit session id from getrandom, with /dev/urandom as the fallback; 0
 * means neither source gave a full read.
 */
#include "control/session_ids.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "foundation/log.h"

namespace {

bool fromGetrandom(unsigned int* out) {
    ssize_t n;
    do n = getrandom(out, sizeof *out, 0);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof *out);
}

bool fromUrandom(unsigned int* out) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    do n = read(fd, out, sizeof *out);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(sizeof *out);
}

}  // namespace

unsigned int DsRandomSessionId() {
    for (int tries = 0; tries < 16; ++tries) {
        unsigned int id = 0;
        if (!fromGetrandom(&id) && !fromUrandom(&id)) {
            DS_LOG("IpcConn", 10, "no random bytes for a session id, error %d", errno);
            return 0;
        }
        // 0 is kept to mean failure, so a drawn 0 is drawn again, up to 16 draws in all.
        if (id != 0)
            return id;
    }
    return 0;
}
