// A throw-away self-signed server certificate (EC P-256) for the
// benchmarks' loopback TLS peers, with its SHA-256 pin as 64 hex digits.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

struct Credentials {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pin;
    Credentials() {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        unsigned char md[32];
        unsigned mdLen = 0;
        EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
        OPENSSL_free(der);
        char hex[65];
        for (unsigned i = 0; i < mdLen; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
        pin = hex;
    }
};

Credentials& credentials() {
    static Credentials c;
    return c;
}
