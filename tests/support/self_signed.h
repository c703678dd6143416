// A throw-away self-signed server certificate (EC P-256) made in memory,
// with its SHA-256 pin as 64 lower-case hex digits: for in-process TLS
// peers of tests and benchmarks. Owns key and certificate; not copyable.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace qxtest {

struct SelfSignedCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pin;

    explicit SelfSignedCert(const char* commonName) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        X509_digest(cert, EVP_sha256(), md, &len);
        char hex[3];
        for (unsigned i = 0; i < len; ++i) {
            snprintf(hex, sizeof(hex), "%02x", md[i]);
            pin += hex;
        }
    }
    ~SelfSignedCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    SelfSignedCert(const SelfSignedCert&) = delete;
    SelfSignedCert& operator=(const SelfSignedCert&) = delete;
};

}  // namespace qxtest
