// The proxy user text that sign-out and the log upload give the sign-in
// client: the domain and a backslash when a domain is given (also an empty
// one), then the user when one is given.
#pragma once

#include <string>

namespace signin {

inline std::string proxyUserText(const char* domain, const char* user) {
    std::string text;
    if (domain) text = std::string(domain) + "\\";
    if (user) text += user;
    return text;
}

}  // namespace signin
