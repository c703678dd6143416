// The pin of a certificate as the openssl command gives it, for tests that
// check the program's own digest against an independent one.
#pragma once

#include <stdio.h>

#include <string>

namespace qxtest {

// `openssl x509 -in PEM -outform DER | openssl dgst -<digest> -r`: the
// lower-case hexadecimal digest of the certificate's DER form ("sha256" or
// "md5"); "" when the command fails.
inline std::string opensslPin(const std::string& pemPath, const std::string& digest) {
    std::string cmd = "openssl x509 -in '" + pemPath + "' -outform DER | openssl dgst -" +
                      digest + " -r 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char line[256] = {};
    if (!fgets(line, sizeof line, p)) line[0] = '\0';
    pclose(p);
    std::string text(line);
    return text.substr(0, text.find(' '));
}

}  // namespace qxtest
