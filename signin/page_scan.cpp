/*
 * Implements the page scanners as chains of bounded searches over a byte range. findText is the
 * one substring search, and findByte and quotedAfter build on it. Most scanners pass the position
 * one search returned as the start of the next, so scanning moves forward through the page.
 * Results are Spans into the caller's page, never copies. normalizeParameterPage is the only
 * function that writes to the page, and it runs before scanParameters, whose markers match only
 * its rewritten case.
 */
#include "signin/page_scan.h"

#include <cstring>

namespace signin {

// Example: page "a<b<c" (5 bytes) and marker "<c". Here last is position 3: memchr finds '<' at 1,
// where "b" differs from "c", then '<' at 3, which matches, giving 3.
size_t findText(const char* page, size_t len, size_t from, const char* marker) {
    const size_t n = strlen(marker);
    // These checks also keep `last` from underflowing when the marker is longer than the rest of
    // the page.
    if (!page || n == 0 || from >= len || len - from < n) return kNotFound;
    // The markers are short and start with a byte that is rare on a page
    // ('<', 'n', 'v', ...): jumping from one candidate first byte to the
    // next beats memmem's set-up cost, which the scanners pay once per
    // entry. The cost stays within n times the page length.
    const char* p = page + from;
    const char* last = page + len - n;  // the last place a match can start
    while (p <= last) {
        // memchr looks only up to `last`, so any candidate leaves room for the whole marker and
        // memcmp never reads past len.
        p = static_cast<const char*>(memchr(p, marker[0], static_cast<size_t>(last - p) + 1));
        if (!p) return kNotFound;
        if (memcmp(p + 1, marker + 1, n - 1) == 0) return static_cast<size_t>(p - page);
        ++p;
    }
    return kNotFound;
}

namespace {

size_t findByte(const char* page, size_t len, size_t from, char c) {
    if (from >= len) return kNotFound;
    const void* hit = memchr(page + from, c, len - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - page) : kNotFound;
}

// The text between `opener` (searched from `from`) and the next '"', both
// before `end`. kNotFound when either is missing; else the position just
// past the closing quote.
size_t quotedAfter(const char* page, size_t end, size_t from, const char* opener, Span* value) {
    size_t open = findText(page, end, from, opener);
    if (open == kNotFound) return kNotFound;
    size_t start = open + strlen(opener);
    size_t close = findByte(page, end, start, '"');
    if (close == kNotFound) return kNotFound;
    value->pos = start;
    value->len = close - start;
    // Returning the position just past the quote lets callers start the next search there.
    return close + 1;
}

const char kValueOpen[] = "value=\"";

}  // namespace

RealmScan scanRealms(const char* page, size_t len, std::vector<Span>& out) {
    const size_t select = findText(page, len, 0, "<select");
    if (select != kNotFound) {
        size_t end = findText(page, len, select, "</select>");
        if (end == kNotFound) return kRealmsMissing;
        // 'name="realm"' is searched from the page start but only below "</select>", so it may lie
        // before "<select". Every value from that point to the list's end is taken.
        size_t at = findText(page, end, 0, "name=\"realm\"");
        if (at == kNotFound) return kRealmsListed;
        Span v;
        while ((at = quotedAfter(page, end, at, kValueOpen, &v)) != kNotFound) out.push_back(v);
        return kRealmsListed;
    }
    size_t at = findText(page, len, 0, "name=\"realm\"");
    if (at == kNotFound) return kRealmsMissing;
    Span v;
    if (quotedAfter(page, len, at, kValueOpen, &v) == kNotFound) return kRealmsMissing;
    out.push_back(v);
    return kRealmsSingle;
}

bool scanRoles(const char* page, size_t len, std::vector<RoleEntry>& out) {
    size_t at = findText(page, len, 0, "div_SelectRole");
    if (at == kNotFound) at = findText(page, len, 0, "frmSelectRole");
    if (at == kNotFound) return false;
    const char kLink[] = "login.cgi?";
    for (;;) {
        size_t link = findText(page, len, at, kLink);
        if (link == kNotFound) break;
        // sizeof(kLink) - 1 is the link text's length without its NUL, so the '">' search starts
        // just after "login.cgi?".
        size_t close = findText(page, len, link + sizeof(kLink) - 1, "\">");
        if (close == kNotFound) break;
        size_t nameStart = close + 2;
        size_t nameEnd = findByte(page, len, nameStart, '<');
        if (nameEnd == kNotFound) break;
        RoleEntry e;
        e.link.pos = link;
        e.link.len = close - link;
        e.name.pos = nameStart;
        e.name.len = nameEnd - nameStart;
        if (e.link.len > 0 && e.name.len > 0) out.push_back(e);
        // Continuing from the name's end keeps the entries in page order.
        at = nameEnd;
    }
    return true;
}

bool findInputValue(const char* page, size_t len, size_t from, size_t to, Span* value) {
    if (to > len) to = len;
    if (from > to) return false;
    Span v;
    // Because `to` is passed as quotedAfter's end, both the opener and the closing quote must lie
    // below it. An empty value counts as not found.
    if (quotedAfter(page, to, from, kValueOpen, &v) == kNotFound || v.len == 0) return false;
    *value = v;
    return true;
}

namespace {

// The first non-empty value after `marker` and before the next "</form>".
bool inputAfter(const char* page, size_t len, const char* marker, Span* value) {
    size_t at = findText(page, len, 0, marker);
    if (at == kNotFound) return false;
    // "</form>" is searched from the marker, so a form end earlier on the page does not cut the
    // search short.
    size_t end = findText(page, len, at, "</form>");
    if (end == kNotFound) return false;
    return findInputValue(page, len, at, end, value);
}

}  // namespace

SecureFormScan scanSecureForm(const char* page, size_t len, const char* formMarker,
                              const char* actionMarker, SecureForm* form) {
    if (!showsText(page, len, formMarker)) return kFormMissing;
    if (!inputAfter(page, len, "name=\"key\"", &form->key)) return kFormNoKey;
    if (!inputAfter(page, len, actionMarker, &form->action)) return kFormNoAction;
    return kFormOk;
}

void scanContinuePage(const char* page, size_t len, ContinuePage* out) {
    *out = ContinuePage();
    out->hasFormData =
        quotedAfter(page, len, 0, "name=\"FormDataStr\" value=\"", &out->formData) != kNotFound;
    out->openSessions = containsText(page, len, "table_confirmation_opensessions");
    out->maximumReached = containsText(page, len, "maximum number");
    size_t at = findText(page, len, 0, "id=\"postfixSID");
    out->hasPostfix =
        at != kNotFound && quotedAfter(page, len, at, kValueOpen, &out->postfix) != kNotFound;
}

bool hasLoadSN(const char* page, size_t len) {
    return containsText(page, len, "<PARAM NAME=\"LoadSN\" VALUE=\"1\">");
}

Span appletText(const char* page, size_t len) {
    Span text;
    size_t start = findText(page, len, 0, "<APPLET id=HalvorenSetup ");
    if (start == kNotFound) return text;
    const char kClose[] = "</APPLET>";
    size_t close = findText(page, len, start, kClose);
    if (close == kNotFound) return text;
    size_t end = close + sizeof(kClose) - 1;
    // Example: a page ending exactly in "</APPLET>" gives a span ending at len. With one more byte
    // after the tag, that byte is included.
    if (end < len) ++end;  // the byte after the tag, when there is one
    text.pos = start;
    text.len = end - start;
    return text;
}

bool starterValue(const char* page, size_t len, const char* name, Span* value) {
    size_t at = findText(page, len, 0, name);
    if (at == kNotFound) return false;
    // "value" is searched only after the name, and the quotes from there on, so any text between
    // the name and "value" is skipped.
    at = findText(page, len, at + strlen(name), "value");
    if (at == kNotFound) return false;
    size_t open = findByte(page, len, at, '"');
    if (open == kNotFound) return false;
    size_t close = findByte(page, len, open + 1, '"');
    if (close == kNotFound) return false;
    value->pos = open + 1;
    value->len = close - open - 1;
    return true;
}

namespace {

void rewriteAll(char* page, size_t len, const char* from, const char* to) {
    size_t n = strlen(from);
    // Advancing by n after each replacement moves past the rewritten text. memcpy copies n bytes
    // of `to`, so `to` is at least as long as `from`, which holds for both calls below.
    for (size_t at = 0; (at = findText(page, len, at, from)) != kNotFound; at += n)
        memcpy(page + at, to, n);
}

}  // namespace

void normalizeParameterPage(char* page, size_t len) {
    rewriteAll(page, len, "PARAM NAME=", "param name=");
    rewriteAll(page, len, "value=", "VALUE=");
}

// Names and values alternate: each value search starts after its name's closing quote, and the
// next name search after that value's.
void scanParameters(const char* page, size_t len, std::vector<ParamEntry>& out) {
    size_t at = 0;
    for (;;) {
        ParamEntry e;
        at = quotedAfter(page, len, at, "<param name=\"", &e.name);
        if (at == kNotFound) return;
        at = quotedAfter(page, len, at, "VALUE=\"", &e.value);
        if (at == kNotFound) return;
        out.push_back(e);
    }
}

}  // namespace signin
