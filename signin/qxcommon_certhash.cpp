// The certificate pin of a file: the SHA-256 digest of the certificate's
// DER encoding, from a DER or a PEM file. The whole certificate is at hand,
// so the pin is the strong digest (a 32-digit MD5 pin is only for -m). qxsvc runs set-uid root, so the file
// is examined and opened with the real user's rights (no root-only file can
// be read or even probed through it), must be a regular file (a FIFO or a
// device would block or never end) and at most 1 MiB.
#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "foundation/real_user.h"
#include "foundation/text_escape.h"
#include "signin/qxcommon.h"

namespace {

// 64 hexadecimal digits and the terminating zero.
constexpr size_t kPinBufferSize = 65;
constexpr size_t kReadPiece = 1024;

// perror()'s line, with the path (the user's text) escaped.
void printFailure(const char* what, int err) {
    fprintf(stderr, "%s: %s\n", DSEscaped(what).c_str(), strerror(err));
}

// Opens `path` read-only with the real user's rights; -1 after the message
// the caller's texts ask for.
int openCertificate(const char* path, const char* statFailureText) {
    DsAsRealUser asUser;
    struct stat st;
    if (stat(path, &st) != 0) {
        printFailure(statFailureText, errno);
        return -1;
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) printFailure(path, errno);
    return fd;
}

// The whole file (at most kCertFileMaxBytes) into *bytes.
bool readSmallFile(int fd, const char* path, std::string* bytes) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: not a regular file\n", DSEscaped(path).c_str());
        return false;
    }
    if (st.st_size > kCertFileMaxBytes) {
        fprintf(stderr, "%s: larger than %ld bytes\n", DSEscaped(path).c_str(), kCertFileMaxBytes);
        return false;
    }
    unsigned char buf[kReadPiece];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            perror("fread");
            return false;
        }
        if (n == 0) return true;
        if ((long)(bytes->size() + (size_t)n) > kCertFileMaxBytes) {  // it grew after the check
            fprintf(stderr, "%s: larger than %ld bytes\n", DSEscaped(path).c_str(),
                    kCertFileMaxBytes);
            return false;
        }
        bytes->append(reinterpret_cast<const char*>(buf), (size_t)n);
    }
}

// The certificate's DER bytes: the file itself when it is one DER-encoded
// certificate and nothing else, the decoded body when it holds a PEM
// certificate (text around it is allowed). False for anything else.
bool certificateDer(const std::string& file, std::string* der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(file.size()));
    if (cert) {
        bool whole = p == reinterpret_cast<const unsigned char*>(file.data()) + file.size();
        X509_free(cert);
        if (!whole) return false;
        *der = file;
        return true;
    }
    BIO* in = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
    cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    ERR_clear_error();
    if (!cert) return false;
    unsigned char* out = nullptr;
    int len = i2d_X509(cert, &out);
    X509_free(cert);
    if (len <= 0) return false;
    der->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return true;
}

bool sha256Of(const std::string& bytes, unsigned char* md, unsigned int* mdLen) {
    return EVP_Digest(bytes.data(), bytes.size(), md, mdLen, EVP_sha256(), nullptr) == 1;
}

}  // namespace

char* computeCertHashWithStatText(const char* path, const char* statFailureText) {
    if (!path) {
        DS_LOG("qxcommon", 10, "Null Parameter");
        return nullptr;
    }
    int fd = openCertificate(path, statFailureText);
    if (fd < 0) return nullptr;
    std::string file;
    bool ok = readSmallFile(fd, path, &file);
    close(fd);
    if (!ok) return nullptr;
    std::string der;
    if (!certificateDer(file, &der)) {
        fprintf(stderr, "%s: not a certificate in PEM or DER form\n", DSEscaped(path).c_str());
        return nullptr;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (!sha256Of(der, md, &mdLen) || 2 * mdLen + 1 > kPinBufferSize) {
        fprintf(stderr, "%s: SHA-256 is not available\n", DSEscaped(path).c_str());
        return nullptr;
    }
    char* pin = static_cast<char*>(calloc(kPinBufferSize, 1));
    if (!pin) return nullptr;
    for (unsigned int i = 0; i < mdLen; ++i)
        snprintf(pin + 2 * i, 3, "%02x", md[i]);
    return pin;
}

char* computeCertHash(const char* path) {
    return computeCertHashWithStatText(path, "Error opening certificate file ");
}
