// Pure helpers over the texts the gateway puts into redirects and cookies:
// named values at a parameter boundary, relative request targets, the
// welcome page's prefix and the gateway's error words.
#pragma once

#include <cstddef>

#include "foundation/str.h"
#include "signin/page_scan.h"

namespace signin {

// The value of `name`=... in text[0, len). The name counts only at the
// start of the text or right after '?', '&', ';', a blank or a tab, so
// "p" is not found inside "step=2" and "DSID" not inside "XDSID=1". The
// value runs up to the first byte of `stops` (or the end). False when the
// name is absent.
bool findNamedValue(const char* text, size_t len, const char* name, const char* stops,
                    Span* value);
// A redirect's query parameter: the value ends at '&', CR or LF.
inline bool findParam(const char* text, size_t len, const char* name, Span* value) {
    return findNamedValue(text, len, name, "&\r\n", value);
}
// A cookie in a cookie text: the value ends at ';'.
inline bool findCookieValue(const char* text, size_t len, const char* name, Span* value) {
    return findNamedValue(text, len, name, ";", value);
}

// The path to request for a redirect target: an absolute path as it is,
// the path of a full URL (a scheme and "://" before any '/' or '?'; the
// request stays on the sign-in host), or a relative path resolved against
// the directory of `basePath` (its query ignored; "/" when it is not a
// path). False when memory runs out.
bool requestPathFor(const char* target, const char* basePath, DSStr& out);

// A path that can go into a request line: it starts with '/' and holds no
// blank, control byte or DEL.
bool isSafeRequestPath(const char* path);

// The length of the text before "welcome.cgi" (else "welcome.html");
// false when the location has neither.
bool welcomePrefix(const char* location, size_t* prefixLen);

// The code of one of the gateway's error words (whole word, exact case);
// DSCLIENT_E_PARAMETER for any other word.
int gatewayWordCode(const char* word);

}  // namespace signin
