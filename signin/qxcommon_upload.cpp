// The log upload: the gateway's limit, the archive, the stream and the
// answer.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "foundation/log.h"
#include "signin/location_text.h"
#include "signin/log_archive.h"
#include "signin/proxy_user.h"
#include "signin/upload_steps.h"

namespace signin {

namespace {

// The tag every line of this file's own log is written under; the archive failure at 613 is also
// logged under "qxsvc".
constexpr const char kTag[] = "qxcommon";
constexpr const char kComponent[] = "Quexa";
constexpr size_t kPiece = 4096;
// The gateway gives its limit in MiB. This factor turns it into bytes: a limit of 5 gives 5 ×
// 1048576 = 5242880 bytes.
constexpr unsigned long long kMiB = 1048576ULL;
// Room for the multipart part header and trailer in a 32-bit length.
constexpr unsigned long long kFramingRoom = 4096;

// How long each send, each receive and the final answer may take, in seconds. It is atomic because
// the testing hook may set it from another thread. It is read once per upload at 644.
std::atomic<int> g_answerSeconds{kUploadAnswerSeconds};

// Bounds every later send and receive on the upload's blocking socket, so
// a gateway that stops reading or answering cannot hold the thread.
void boundSocket(int sock, int seconds) {
    // When no socket came back from startLogUpload, nothing is bound and the stream goes on
    // without limits.
    if (sock < 0) return;
    // Whole seconds only; the same bound is used for sending and receiving.
    struct timeval tv = {seconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Streams `size` bytes of `fd` in pieces of at most kPiece bytes.
int streamArchive(QX_DSClient& client, int fd, unsigned long long size) {
    char piece[kPiece];
    unsigned long long left = size;
    while (left > 0) {
        // Reads no more than is left, so bytes past `size` are never sent. For example, 10000
        // bytes are read as 4096, 4096 and then 1808.
        size_t want = left < kPiece ? (size_t)left : kPiece;
        ssize_t n = read(fd, piece, want);
        // An interrupted or not-ready read is tried again at once, without waiting.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            DS_LOG(kTag, 10, "reading the archive failed: %s", strerror(errno));
            client.cancelLogUpload();
            return kQxUploadFailed;
        }
        // The archive is shorter than the length already announced to startLogUpload, so the
        // upload is cancelled rather than sent short.
        if (n == 0) {
            DS_LOG(kTag, 10, "the archive ended %llu bytes early", left);
            client.cancelLogUpload();
            return kQxUploadFailed;
        }
        // continueLogUpload may take only part of the piece. `done` advances by what it took until
        // every byte read has been passed on.
        unsigned int done = 0;
        while (done < (unsigned int)n) {
            unsigned int sent = 0;
            int rc = client.continueLogUpload(piece + done, (unsigned int)n - done, &sent);
            // A call that reports success but sends nothing would repeat forever; it is treated as
            // an EIO failure instead.
            if (rc == 0 && sent == 0) rc = EIO;  // no progress: never spin
            if (rc != 0) {
                DS_LOG(kTag, 10, "continueLogUpload failed with error %d", rc);
                client.cancelLogUpload();
                return kQxUploadFailed;
            }
            done += sent;
        }
        DS_LOG(kTag, 40, "uploaded %d bytes", (int)n);
        // Only a piece sent in full counts against what is left.
        left -= (unsigned long long)n;
    }
    return kQxUploadDone;
}

}  // namespace

void setUploadAnswerSecondsForTesting(int seconds) {
    // A value of zero or below restores the default: 0 or -5 both give kUploadAnswerSeconds.
    g_answerSeconds = seconds > 0 ? seconds : kUploadAnswerSeconds;
}

bool uploadCookieText(const char* cookies, std::string* text) {
    if (!cookies) return false;
    Span value;
    // The DSID value is looked up with "; " as the separator. For "a=1; DSID=abc" the text becomes
    // "DSID=abc; path=/; secure".
    if (!findNamedValue(cookies, strlen(cookies), "DSID", "; ", &value)) return false;
    // An empty DSID, or one longer than kMaxDsidBytes, gives no cookie at all.
    if (value.len == 0 || value.len > kMaxDsidBytes) return false;
    *text = "DSID=" + std::string(cookies + value.pos, value.len) + "; path=/; secure";
    return true;
}

// Steps, in order: the gateway's limit, the archive, two size checks, then start, stream and
// finish. Each failing step returns its own code, and nothing is sent before the start call.
int uploadLogDirectory(QX_DSClient& client, const std::string& logDir) {
    unsigned int maxMiB = 0;
    if (!client.getMaxLogUploadSize(&maxMiB)) {
        DS_LOG(kTag, 30, "Failure to getMaxLogUploadSize()");
        return kQxUploadNoMaximum;
    }
    // A limit of 0 MiB means the gateway allows no upload.
    if (maxMiB == 0) {
        DS_LOG(kTag, 30, "max_upload_size = %u, Upload not permitted", maxMiB);
        return kQxUploadNotPermitted;
    }
    DS_LOG(kTag, 30, "max_upload_size = %u", maxMiB);

    LogArchive archive;
    std::string why;
    if (!makeLogArchive(logDir, &archive, &why)) {
        perror("unable to zip log files");
        DS_LOG(kTag, 10, "%s", why.c_str());
        DS_LOG("qxsvc", 10, "Unable to zip log files");
        return kQxUploadNoArchive;
    }
    DS_LOG(kTag, 30, "Defa log is %s", archive.madeAt.c_str());
    // Closes the archive's descriptor on every return from here on, including the size refusals
    // and a failed stream.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{archive.fd};

    // Computed in 64 bits. A limit of 4096 MiB gives 4294967296 bytes, which would not fit in 32
    // bits.
    const unsigned long long limit = (unsigned long long)maxMiB * kMiB;
    if (archive.size > limit) {
        DS_LOG(kTag, 10,
               "No space on VRX to upload log, Request VRX Admin                 to provide "
               "adequate space");
        return kQxUploadTooLarge;
    }
    // startLogUpload takes a 32-bit length, and the multipart framing needs up to kFramingRoom of
    // it. Archives above 4294967295 − 4096 = 4294963199 bytes are refused.
    if (archive.size > (unsigned long long)UINT32_MAX - kFramingRoom) {
        DS_LOG(kTag, 10, "an archive of %llu bytes is too large to upload", archive.size);
        return kQxUploadTooLarge;
    }
    DS_LOG("qxommon", 30,
           "contentLength = %llu | componentName = %s | errorDescription = %s\nfilename = %s | "
           "fileuploadname = %s | isblocking = %d",
           archive.size, kComponent, "(null)", archive.madeAt.c_str(), kLogArchiveName, 1);

    int sock = -1;
    if (!client.startLogUpload((unsigned int)archive.size, kComponent, nullptr, kLogArchiveName,
                               true, &sock)) {
        DS_LOG(kTag, 10, "start logupload failed!");
        return kQxUploadNotStarted;
    }
    const int seconds = g_answerSeconds.load();
    boundSocket(sock, seconds);
    // streamArchive has already cancelled the upload on failure, so its code is returned as it is.
    int rc = streamArchive(client, archive.fd, archive.size);
    if (rc != kQxUploadDone) return rc;

    int status = 0;
    // The same number of seconds that bounds the socket is passed to the final answer.
    if (!client.finishLogUpload(&status, nullptr, seconds)) {
        DS_LOG(kTag, 10, "finishLogUpload failed");
        return kQxUploadFailed;
    }
    DS_LOG(kTag, 30, "log upload done. response_code = %d", status);
    return kQxUploadDone;
}

int uploadLogsFrom(const std::string& logDir, const char* host, const char* pin,
                   const char* cookies, const char* proxyHost, int proxyPort,
                   const char* proxyUser, const char* proxyPassword, const char* proxyDomain) {
    // Host and pin are required. Cookies and proxy are optional.
    if (!pin || !host) return kQxUploadNoHostOrPin;
    std::string cookieText;
    // With no cookies the upload goes on without any. Cookies that hold no usable DSID end it with
    // kQxUploadNoSession.
    if (cookies && !uploadCookieText(cookies, &cookieText)) {
        DS_LOG(kTag, 10, "DS Cookie not found in cookies");
        return kQxUploadNoSession;
    }
    QX_DSClient client;
    std::string url = "https://" + std::string(host) + "/";
    client.setUrl(url.c_str());
    client.setCertHash(pin);
    // The proxy is set only when a proxy host is given; user, password and domain are ignored
    // without one.
    if (proxyHost) {
        std::string user = proxyUserText(proxyDomain, proxyUser);
        client.setProxy(proxyHost, proxyPort, user.c_str(), proxyPassword);
    }
    client.setCookies(cookies ? cookieText.c_str() : nullptr);
    return uploadLogDirectory(client, logDir);
}

}  // namespace signin

// Uploads from the default log directory with a client the caller has already set up.
int do_upload(QX_DSClient& client) {
    return signin::uploadLogDirectory(client, signin::defaultLogDirectory());
}

// Builds a client from the given host, pin, cookies and proxy, then uploads the default log
// directory.
int qx_uploadLogs(const char* host, const char* pin, const char* cookies, const char* proxyHost,
                  int proxyPort, const char* proxyUser, const char* proxyPassword,
                  const char* proxyDomain) {
    return signin::uploadLogsFrom(signin::defaultLogDirectory(), host, pin, cookies, proxyHost,
                                  proxyPort, proxyUser, proxyPassword, proxyDomain);
}
