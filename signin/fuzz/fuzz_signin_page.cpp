// Feeds arbitrary pages to the sign-in page scanners. The first byte picks
// the scanner, the rest is the page, in a buffer of exactly its size: no
// scanner may read past it, and every span it reports must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "signin/dsclient.h"
#include "signin/page_scan.h"

namespace {

// Size of the current page, set before the scanner runs and read by inside().
size_t g_size = 0;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Written as len <= size - pos after pos <= size is checked, so a huge pos plus len cannot
// overflow and pass.
void inside(const signin::Span& s) { check(s.pos <= g_size && s.len <= g_size - s.pos); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte; inputs above 1 MiB are skipped to keep each run short.
    if (size < 1 || size > (1 << 20)) return 0;
    // Values 0 to 7 select the listed cases, and 8 falls to default.
    const int pick = data[0] % 9;
    std::vector<char> copy(data + 1, data + size);
    // An empty vector's data() may be null, so scanners get "" with size 0 instead.
    const char* page = copy.empty() ? "" : copy.data();
    g_size = copy.size();

    switch (pick) {
    case 0: {
        std::vector<signin::Span> realms;
        signin::scanRealms(page, g_size, realms);
        for (const signin::Span& s : realms) inside(s);
        break;
    }
    case 1: {
        std::vector<signin::RoleEntry> roles;
        signin::scanRoles(page, g_size, roles);
        for (const signin::RoleEntry& e : roles) {
            inside(e.link);
            inside(e.name);
            check(e.link.len > 0 && e.name.len > 0);
        }
        break;
    }
    case 2:
    case 3: {
        signin::SecureForm form;
        // Pick 2 scans the next-token form markers, and pick 3 the new-pin form markers.
        bool token = pick == 2;
        if (signin::scanSecureForm(page, g_size,
                                   token ? "name=\"frmNextToken\"" : "name=\"frmNewPin\"",
                                   token ? "name=\"secidactionEnter\""
                                         : "name=\"secidactionSavePin\"",
                                   &form) == signin::kFormOk) {
            inside(form.key);
            inside(form.action);
        }
        break;
    }
    case 4: {
        signin::ContinuePage c;
        signin::scanContinuePage(page, g_size, &c);
        if (c.hasFormData) inside(c.formData);
        if (c.hasPostfix) inside(c.postfix);
        break;
    }
    case 5:
        signin::hasLoadSN(page, g_size);
        inside(signin::appletText(page, g_size));
        break;
    case 6: {
        char value[260];
        for (const char* name : {"xsauth", "tz_offset", "clienttime"}) {
            if (DSClient::parseDataFromStarterApplet(page, static_cast<int>(g_size), name, value,
                                                     sizeof(value)))
                check(strlen(value) < sizeof(value));
        }
        break;
    }
    case 7: {
        // Rewrites the page in place before the scan, as queryParameters does, so the spans are
        // checked against the rewritten bytes.
        signin::normalizeParameterPage(copy.data(), copy.size());
        std::vector<signin::ParamEntry> params;
        signin::scanParameters(page, g_size, params);
        for (const signin::ParamEntry& e : params) {
            inside(e.name);
            inside(e.value);
        }
        break;
    }
    default: {
        // findHTMLInputValue with bounds taken from the page's first bytes.
        DSStr text(page, static_cast<int>(g_size));
        DSStr value;
        // from takes the first byte, 0 to 255, and to takes the second byte times 64, 0 to 16320,
        // so bounds may be inverted or lie past the text.
        int from = g_size > 0 ? static_cast<unsigned char>(page[0]) : 0;
        int to = g_size > 1 ? static_cast<int>(static_cast<unsigned char>(page[1])) * 64 : 0;
        if (DSClient::findHTMLInputValue(from, to, text, value))
            check(value.length() > 0 && static_cast<size_t>(value.length()) <= g_size);
        break;
    }
    }
    return 0;
}
