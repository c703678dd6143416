// Words for the error numbers the library reports and logs.
#include <netdb.h>

#include <openssl/ssl.h>

#include "qxp/qxp_dsssl.h"

// Library codes get fixed words. Negative values are handed to gai_strerror, and anything else
// gives null.
const char* qxpErrorWords(int error) {
    switch (error) {
        case QXP_E_CTRL_TOO_LONG: return "service-control data too long";
        case QXP_E_REPLY_STATUS4: return "the gateway refused the connection (status 4)";
        case QXP_E_REPLY_STATUS8: return "the gateway refused the connection (status 8)";
        case QXP_E_CONNECT_FAILED: return "cannot connect to the gateway";
        case QXP_E_PROXY_AUTH: return "the proxy refused the credentials";
        case QXP_E_CERT_REJECTED: return "certificate does not match the pin";
        case QXP_E_INVALID_HOST: return "invalid gateway host";
        default: break;
    }
    // getaddrinfo's codes are negative; errno values never are.
    return error < 0 ? gai_strerror(error) : nullptr;
}

// TLS results get their own words; any other result is formatted by DSErrorText from the number
// alone.
DSErrorText qxpTlsResultWords(int result) {
    switch (result) {
        case DSSSL_E_FAILED: return DSErrorText(result, "TLS set-up failed");
        case DSSSL_E_UNSUPPORTED: return DSErrorText(result, "not supported");
        case DSSSL_E_CERT_REJECTED: return DSErrorText(result, "certificate does not match the pin");
        case SSL_ERROR_SSL: return DSErrorText(result, "TLS protocol failure");
        case SSL_ERROR_SYSCALL: return DSErrorText(result, "TLS connection failed");
        default: return DSErrorText(result);
    }
}
