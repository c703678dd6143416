// Feeds arbitrary text to the parts of the HTTPS client that read what a
// gateway sends: each line as a "Set-Cookie" value into a cookie jar, the
// saved jar text back into a second jar, and the whole input as a URL.
// Nothing may read outside the input, and no control character may reach
// the jar text that later becomes a request header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/dsinet_cookies.h"
#include "web/url.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void checkPrintable(const DSStr& s) {
    for (int i = 0; i < s.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        check(c >= 0x20 && c != 0x7f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);

    DSInetCookieJar jar;
    size_t start = 0;
    int lines = 0;
    while (start <= text.size() && lines < 64) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        jar.setFromHeader(line.c_str());
        start = end + 1;
        ++lines;
    }
    DSStr saved;
    check(jar.text(saved));
    checkPrintable(saved);
    for (DSInetCookie* c = jar.first(); c; c = jar.next()) {
        DSInetCookieJar::matches(*c, "/", true);
        check(jar.find(c->name.c_str()) != nullptr);
    }

    DSInetCookieJar reloaded;
    reloaded.load(saved.c_str(), "/");
    DSStr again;
    check(reloaded.text(again));
    checkPrintable(again);

    DSUrl url(text.c_str());
    check(url.getPort() != 0);
    check(strlen(url.getHost()) <= text.size());
    check(url.getPath()[0] == '/');
    // A URL either names a host this client accepts or none at all.
    if (url.isValid())
        check(DSUrl::validHost(url.getHost()));
    else
        check(url.getHost()[0] == '\0');
    return 0;
}
