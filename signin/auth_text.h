// Small helpers shared by the sign-in states (internal to signin/).
#pragma once

#include <cstdlib>

#include "foundation/str.h"
#include "signin/location_text.h"
#include "signin/page_scan.h"

namespace signin {
namespace auth {

constexpr char kTag[] = "dsclient";
constexpr char kSecureLoginPath[] = "/tovo-na/auth/login.cgi";
constexpr char kWipeleafPath[] = "/tovo-na/wl/wlupdate.cgi";

// Whether `marker` occurs in `text` after its first byte.
inline bool shows(const DSStr& text, const char* marker) {
    return showsText(text.c_str(), static_cast<size_t>(text.length()), marker);
}

// The value of a query parameter of `text` (at a parameter boundary, up
// to '&', CR or LF; with toEnd up to the end of the text).
inline bool paramOf(const DSStr& text, const char* name, DSStr* value, bool toEnd = false) {
    Span v;
    if (!findNamedValue(text.c_str(), static_cast<size_t>(text.length()), name,
                        toEnd ? "" : "&\r\n", &v))
        return false;
    if (value) value->assign(text.c_str() + v.pos, static_cast<int>(v.len));
    return true;
}

inline DSStr spanText(const DSStr& page, const Span& s) {
    return DSStr(page.c_str() + s.pos, static_cast<int>(s.len));
}

inline void freeText(void* p) { free(p); }

}  // namespace auth
}  // namespace signin
