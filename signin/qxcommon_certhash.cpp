// The certificate pin of a file. qxsvc runs set-uid root, so the file is
// examined and opened with the real user's rights (no root-only file can be
// read or even probed through it), must be a regular file (a FIFO or a
// device would block or never end) and at most 1 MiB.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/real_user.h"
#include "signin/qxcommon.h"

namespace {

constexpr size_t kPinBufferSize = 64;
constexpr size_t kReadPiece = 1024;

// Opens `path` read-only with the real user's rights; -1 after the message
// the caller's texts ask for.
int openCertificate(const char* path, const char* statFailureText) {
    DsAsRealUser asUser;
    struct stat st;
    if (stat(path, &st) != 0) {
        perror(statFailureText);
        return -1;
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) perror(path);
    return fd;
}

bool digestFile(int fd, const char* path, unsigned char* md, unsigned int* mdLen) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: not a regular file\n", path);
        return false;
    }
    if (st.st_size > kCertFileMaxBytes) {
        fprintf(stderr, "%s: larger than %ld bytes\n", path, kCertFileMaxBytes);
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        fprintf(stderr, "%s: MD5 is not available\n", path);
        EVP_MD_CTX_free(ctx);
        return false;
    }
    bool ok = true;
    long total = 0;
    unsigned char buf[kReadPiece];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            perror("fread");
            ok = false;
            break;
        }
        if (n == 0) break;
        total += n;
        if (total > kCertFileMaxBytes) {  // it grew after the check
            fprintf(stderr, "%s: larger than %ld bytes\n", path, kCertFileMaxBytes);
            ok = false;
            break;
        }
        EVP_DigestUpdate(ctx, buf, (size_t)n);
    }
    if (ok && EVP_DigestFinal_ex(ctx, md, mdLen) != 1) ok = false;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

char* computeCertHashWithStatText(const char* path, const char* statFailureText) {
    if (!path) {
        DS_LOG("qxcommon", 10, "Null Parameter");
        return nullptr;
    }
    int fd = openCertificate(path, statFailureText);
    if (fd < 0) return nullptr;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    bool ok = digestFile(fd, path, md, &mdLen);
    close(fd);
    if (!ok) return nullptr;
    char* pin = static_cast<char*>(calloc(kPinBufferSize, 1));
    if (!pin) return nullptr;
    for (unsigned int i = 0; i < mdLen && 2 * i + 2 < kPinBufferSize; ++i)
        snprintf(pin + 2 * i, 3, "%02x", md[i]);
    return pin;
}

char* computeCertHash(const char* path) {
    return computeCertHashWithStatText(path, "Error opening certificate file ");
}
