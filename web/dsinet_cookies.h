// DSInetCookieJar: the cookies of one HTTPS client, one record per name.
//
// Contract:
// - Owns its records (a DSHash keyed by name with a free callback); a cookie
//   with an existing name replaces the old record whatever its path.
// - Iteration order is the hash table's bucket order ("jar order"); the
//   Cookie request line and the saved jar text both follow it.
// - Names, values, paths and expiry texts with control characters (CR, LF,
//   tab, ...) or ';' are refused: they would end up in request headers and
//   in the saved jar text, where ';' separates cookies. Names with '=' or a
//   blank are refused too, so that a reloaded jar holds the same names.
// - Bounded: at most kMaxCookies names, each cookie (name, value, path and
//   expiry together) at most kMaxCookieBytes; beyond that a new cookie is
//   refused (replacing one of the same name still works).
// - One thread at a time; not copyable.
#pragma once

#include "foundation/hash.h"
#include "foundation/str.h"

struct DSInetCookie {
    DSStr name;
    DSStr value;
    DSStr path;
    DSStr expires;
    bool secure = false;
};

class DSInetCookieJar {
public:
    static constexpr int kMaxCookies = 300;
    static constexpr size_t kMaxCookieBytes = 4096;

    DSInetCookieJar();
    ~DSInetCookieJar();
    DSInetCookieJar(const DSInetCookieJar&) = delete;
    DSInetCookieJar& operator=(const DSInetCookieJar&) = delete;

    // Stores one cookie (null path: "/"); false when a text holds a control
    // character or memory runs out (the jar is then unchanged).
    bool set(const char* name, const char* value, const char* path, const char* expires,
             bool secure);
    // Takes one "Set-Cookie" value: name=value up to ';', "path=" (default
    // "/"), "expires=" and "; secure" in exact case. A value without '=' is
    // ignored (true); false when the cookie is refused.
    bool setFromHeader(const char* header);
    // Loads "name=value" pieces separated by ';' (leading blanks skipped;
    // pieces without '=' and those named "path" or "secure" ignored), each
    // with `path` (null: "/"), no expiry, not secure. False when a piece was
    // refused; the others are still stored.
    bool load(const char* text, const char* path);
    // The jar as text: name=value; path=p[; expires=e][; secure], joined by
    // "; " in jar order. False when memory runs out.
    bool text(DSStr& out);

    DSInetCookie* find(const char* name) const;
    DSInetCookie* first();
    DSInetCookie* next();
    int count() const { return m_hash.count(); }
    void reset() { m_hash.reset(); }

    // Whether a cookie goes with a request for `uri`: its path is a prefix of
    // the URI (compared without case over the path's length) and it is not
    // secure unless the connection is https.
    static bool matches(const DSInetCookie& cookie, const char* uri, bool https);

private:
    bool store(DSInetCookie* cookie);

    DSHash m_hash;
    DSHashItem* m_cursor = nullptr;
};
