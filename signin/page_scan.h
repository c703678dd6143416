// Pure scanners over the gateway's sign-in pages: each reads a page given
// as (bytes, length), never past its end and never beyond a NUL's
// meaning (a page may hold NUL bytes), and reports what it found as spans
// of that page. They allocate nothing but the output vectors' growth, so
// they can be fuzzed and measured without a connection.
//
// The markers are the gateway's own texts, matched case-sensitively. A
// page *contains* a marker when it occurs anywhere; it *shows* one when it
// occurs after the first byte (a match at position 0 does not count).
//
// Every scan is linear in the page: each search continues from where the
// previous one stopped.
#pragma once

#include <cstddef>
#include <vector>

namespace signin {

constexpr size_t kNotFound = static_cast<size_t>(-1);

// A piece of a page: [pos, pos + len).
struct Span {
    size_t pos = 0;
    size_t len = 0;
};

// Position of `marker` in page[from, len), or kNotFound (also for an empty
// marker or from >= len).
size_t findText(const char* page, size_t len, size_t from, const char* marker);
inline bool containsText(const char* page, size_t len, const char* marker) {
    return findText(page, len, 0, marker) != kNotFound;
}
inline bool showsText(const char* page, size_t len, const char* marker) {
    return findText(page, len, 1, marker) != kNotFound;
}

// The realm list of a sign-in page.
enum RealmScan {
    kRealmsMissing,  // a marker the page needs is not there
    kRealmsListed,   // a "<select" list: `out` got every option value
    kRealmsSingle,   // one 'name="realm"' input: `out` got its value (maybe empty)
};
// With "<select" on the page, "</select>" must follow it; when
// 'name="realm"' (searched from the start) lies before that end, every
// 'value="..."' from there up to the end is a realm. Without "<select",
// 'name="realm"' must be followed by 'value="' and a closing quote.
RealmScan scanRealms(const char* page, size_t len, std::vector<Span>& out);

// The role page: entries 'login.cgi?<query>">Role name<' after the first
// "div_SelectRole" (else the first "frmSelectRole"). The link runs from
// "login.cgi?" up to '">', the name from there to the next '<'; entries
// with an empty link or name are skipped; the first incomplete entry ends
// the scan. False when neither start marker is on the page.
struct RoleEntry {
    Span link;
    Span name;
};
bool scanRoles(const char* page, size_t len, std::vector<RoleEntry>& out);

// 'value="..."' whose opening lies at or after `from` and whose closing
// quote lies before `to` (clamped to the page). True when the value is not
// empty.
bool findInputValue(const char* page, size_t len, size_t from, size_t to, Span* value);

// A token or new-PIN form: the page must show `formMarker`; then the
// 'name="key"' input and the `actionMarker` input each give the first
// non-empty value before the next "</form>".
enum SecureFormScan { kFormOk, kFormMissing, kFormNoKey, kFormNoAction };
struct SecureForm {
    Span key;
    Span action;
};
SecureFormScan scanSecureForm(const char* page, size_t len, const char* formMarker,
                              const char* actionMarker, SecureForm* form);

// The page that asks to continue an existing session.
struct ContinuePage {
    bool hasFormData = false;  // 'name="FormDataStr" value="' ... '"'
    Span formData;
    bool openSessions = false;   // "table_confirmation_opensessions"
    bool maximumReached = false;  // "maximum number"
    bool hasPostfix = false;     // 'id="postfixSID' ... 'value="' ... '"'
    Span postfix;
};
void scanContinuePage(const char* page, size_t len, ContinuePage* out);

// Endpoint-check pages: the LoadSN marker, and the applet text from
// "<APPLET id=HalvorenSetup " to just past the first "</APPLET>" after it
// plus one byte when the page has one. Empty when either end is missing.
bool hasLoadSN(const char* page, size_t len);
Span appletText(const char* page, size_t len);

// The starter page's value for `name`: the name, then "value" after it,
// then the text between the next two double quotes. False when any is
// missing.
bool starterValue(const char* page, size_t len, const char* name, Span* value);

// Parameters page. Normalising rewrites, in place, "PARAM NAME=" to
// "param name=" and "value=" to "VALUE=" (the same lengths); the scan then
// takes each '<param name="N"' followed by 'VALUE="V"' and stops at the
// first incomplete pair.
void normalizeParameterPage(char* page, size_t len);
struct ParamEntry {
    Span name;
    Span value;
};
void scanParameters(const char* page, size_t len, std::vector<ParamEntry>& out);

}  // namespace signin
