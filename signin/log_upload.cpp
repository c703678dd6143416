// DSClient's log-upload operations: the gateway's size limit, and the
// multipart upload of one archive over a connection of its own.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/log.h"
#include "signin/dsclient.h"

// The same boundary goes to both httpStartUpload and httpFinishUpload, which frame the multipart
// body with it.
const char kDSClientMultipartBoundary[] = "0xKhTmLbOuNdArY";

namespace {

const char kTag[] = "dsclient";
const char kUploadPath[] = "/tovo/uploadlog/uploadlog.cgi";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Accepts only optional blanks, decimal digits, then optional blanks. " 25\n" gives 25, while
// "25MB" or "" give 0. Values above UINT_MAX saturate, so "99999999999" gives UINT_MAX.
unsigned int DSClient::parseUploadMegabytes(const char* body) {
    if (!body) return 0;
    const char* p = body;
    while (isBlank(*p)) ++p;
    if (*p < '0' || *p > '9') return 0;
    unsigned long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Pinning the value at UINT_MAX + 1 after each digit keeps the next multiply within 64
        // bits, and the final return maps it to UINT_MAX.
        if (value > UINT_MAX) value = UINT_MAX + 1ULL;  // saturates, never wraps
    }
    while (isBlank(*p)) ++p;
    if (*p) return 0;
    return value > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(value);
}

// Sends GET ...?query=maxsize over a fresh connection and closes it on every path after a
// successful open. A body that does not parse still returns true, with *megabytes set to 0.
bool DSClient::getMaxLogUploadSize(unsigned int* megabytes) {
    if (!megabytes) return false;
    int rc = prepareInetAndOpen(true);
    if (rc != 0) {
        DS_LOG(kTag, 10, "getMaxLogUploadSize: inet.open failed with error %d", rc);
        return false;
    }
    DSStr path;
    path.sprintf("%s?query=maxsize", kUploadPath);
    rc = m_inet.httpSendRequest("GET", path.c_str(), "1.0", nullptr, 0, nullptr, nullptr, nullptr,
                                0);
    if (rc != 0) {
        DS_LOG(kTag, 10, "getMaxLogUploadSize: inet.httpSendRequest failed with error %d", rc);
        m_inet.close();
        return false;
    }
    DSStr body;
    rc = m_inet.httpRecvResponse(body);
    m_inet.close();
    if (rc != 0) {
        DS_LOG(kTag, 10, "getMaxLogUploadSize: inet.httpRecvResponse failed with error %d", rc);
        return false;
    }
    *megabytes = parseUploadMegabytes(body.c_str());
    return true;
}

bool DSClient::startLogUpload(unsigned int contentLength, const char* componentName,
                              const char* errcodeUserInit, const char* fileName, bool blocking,
                              int* socket) {
    // All argument checks run before any connection opens, so a refused call leaves m_inet
    // untouched. Only a bare file name is taken: "a/b.zip" is refused.
    if (contentLength == 0) {
        DS_LOG(kTag, 10, "startLogUpload: zero contentLength");
        return false;
    }
    if (!componentName) {
        DS_LOG(kTag, 10, "startLogUpload: NULL componentName");
        return false;
    }
    if (fileName && strchr(fileName, '/')) {
        DS_LOG(kTag, 10, "startLogUpload: fileName must not include leading path");
        return false;
    }
    int rc = prepareInetAndOpen(true);
    if (rc != 0) {
        DS_LOG(kTag, 10, "inet.open failed with error %d", rc);
        return false;
    }
    m_inet.setBlocking(blocking);

    // client_component is always sent. filename and errcode_userinit follow, in that order, only
    // when they are not null, each passed through escapeContent first.
    DSStr path(kUploadPath);
    path += "?client_component=";
    path += escapeContent(componentName);
    if (fileName) {
        path += "&filename=";
        path += escapeContent(fileName);
    }
    if (errcodeUserInit) {
        path += "&errcode_userinit=";
        path += escapeContent(errcodeUserInit);
    }
    DS_LOG(kTag, 50, "starting POST to %s", path.c_str());
    rc = m_inet.httpStartUpload(path.c_str(), "1.0", kDSClientMultipartBoundary, socket, fileName,
                                nullptr, 0, nullptr, nullptr, contentLength);
    if (rc != 0) {
        DS_LOG(kTag, 10, "inet.httpStartUpload failed with error %d", rc);
        m_inet.close();
        return false;
    }
    // On success the connection stays open. The body follows through continueLogUpload, and
    // finishLogUpload or cancelLogUpload ends the upload.
    return true;
}

int DSClient::continueLogUpload(char* data, unsigned int length, unsigned int* sent) {
    // Only a null pointer together with zero length is refused, and it closes the connection. A
    // failed send also closes it, so any non-zero return means the upload has ended.
    if (!data && length == 0) {
        m_inet.close();
        return 22;
    }
    int rc = m_inet.httpContinueUpload(data, length, sent);
    if (rc != 0) {
        DS_LOG(kTag, 10, "inet.httpContinueUpload failed with error %d", rc);
        m_inet.close();
        return rc;
    }
    return 0;
}

bool DSClient::finishLogUpload(int* status, char** body, int seconds) {
    if (!status) {
        DS_LOG(kTag, 10, "finishLogUpload: NULL responseCode");
        m_inet.close();
        return false;
    }
    // The status code comes from httpFinishUpload and the answer from the following
    // httpRecvResponse. When body is not null, *body gets a strdup copy the caller frees; when it
    // is null, the answer is read and dropped.
    int rc = m_inet.httpFinishUpload(kDSClientMultipartBoundary, status, seconds);
    if (rc != 0) {
        DS_LOG(kTag, 10, "inet.httpFinishUpload failed with error %d", rc);
        m_inet.close();
        return false;
    }
    DSStr answer;
    rc = m_inet.httpRecvResponse(answer);
    if (rc != 0) {
        DS_LOG(kTag, 10, "inet.httpRecvResponse failed with error %d", rc);
        m_inet.close();
        return false;
    }
    if (body) {
        *body = strdup(answer.c_str());
        if (!*body) {
            DS_LOG(kTag, 10, "finishLogUpload: out of memory for the answer");
            m_inet.close();
            return false;
        }
    }
    return true;
}

// Closing the connection abandons an upload at any stage.
void DSClient::cancelLogUpload() { m_inet.close(); }
