// The benchmarks' loopback TLS peers use one throw-away self-signed server
// certificate (EC P-256) with its SHA-256 pin as 64 hex digits.
#pragma once

#include "tests/support/self_signed.h"

using Credentials = qxtest::SelfSignedCert;

inline Credentials& credentials() {
    static Credentials c("bench");
    return c;
}
