// Feeds arbitrary redirect texts to what the sign-in reads from them: the
// gateway's error word, the named parameters, the welcome page's prefix,
// the next request's path, and the session-timer cookie with its
// arithmetic. The first line is the Location, the second the path of the
// request that received it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "signin/dsclient.h"
#include "signin/location_text.h"
#include "signin/session_timers.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string location = input.substr(0, input.find('\n'));
    std::string base = input.size() > location.size() ? input.substr(location.size() + 1) : "";
    location = location.c_str();  // as the client holds it: up to a NUL
    base = base.c_str();

    int code = DSClient::parseAuthError(location.c_str());
    check(code >= 0);
    for (const char* name : {"p", "id", "stateId", "realmId", "signinRealmId",
                             "realmsremaining"}) {
        signin::Span v;
        if (signin::findParam(location.c_str(), location.size(), name, &v))
            check(v.pos <= location.size() && v.len <= location.size() - v.pos);
    }
    std::string copy = location;
    if (char* p = DSClient::parseParam(&copy[0], "p"))
        check(p >= copy.data() && p <= copy.data() + copy.size());

    size_t prefix = 0;
    if (signin::welcomePrefix(location.c_str(), &prefix)) check(prefix < location.size());

    DSStr path;
    check(signin::requestPathFor(location.c_str(), base.c_str(), path));
    check(path.length() > 0 && path[0] == '/');
    signin::isSafeRequestPath(path.c_str());

    DSStr escaped = DSClient::escapeContent(location.c_str());
    check(escaped.length() <= static_cast<int>(3 * location.size()));
    for (int i = 0; i < escaped.length(); ++i)
        check(isalnum(static_cast<unsigned char>(escaped[i])) || escaped[i] == '%');

    signin::SessionTimers t;
    if (signin::parseSessionTimers(location.c_str(), &t)) {
        int kind = -1, seconds = 0;
        signin::computeReminder(t, 4102444800LL, &kind, &seconds);
        check(kind >= 0 && kind <= 2);
    }
    return 0;
}
