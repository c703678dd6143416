/*
 * Keeps cookies in a hash keyed by name, one cookie per name, and converts them to and from text.
 * set, setFromHeader and load each build a DSInetCookie from its parts and hand it to store, which
 * checks it, enforces the count limit and takes ownership, deleting any cookie it refuses. text
 * writes the jar as "name=value; path=...[; expires=...][; secure]" entries joined by "; ". first
 * and next walk the hash through one shared cursor, so only one walk can run at a time; matches
 * decides by the secure flag and a path prefix whether a cookie goes with a request.
 */
#include "web/dsinet_cookies.h"

#include <strings.h>

#include <cstring>

#include "foundation/log.h"

namespace {

// Installed as the hash's free callback in the constructor, so the values the hash frees are
// deleted as cookies.
void freeCookie(void* p) { delete static_cast<DSInetCookie*>(p); }

// Control means below 0x20 or DEL; the cast to unsigned char keeps bytes from 0x80 up out of the
// test.
bool hasControl(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Length of the text from s up to the next ';' or its end.
size_t untilSemicolon(const char* s) { return strcspn(s, ";"); }

// The limit keeps the int cast from overflowing; the length check turns an assign that did not
// keep all n bytes into false.
bool assignPart(DSStr& part, const char* s, size_t n) {
    if (n > 0x3fffffff) return false;
    part.assign(s, static_cast<int>(n));
    return part.length() == static_cast<int>(n);
}

}  // namespace

DSInetCookieJar::DSInetCookieJar() { m_hash.setFreeCallback(freeCookie); }

DSInetCookieJar::~DSInetCookieJar() { m_hash.reset(); }

namespace {

// A name must survive the saved jar text and the Cookie line as one name:
// no ';' (it ends a piece), '=' (it ends the name) or blank (trimmed on
// reload). No part may hold ';' either, nor any control character.
bool acceptable(const DSInetCookie& c) {
    const DSStr* parts[] = {&c.name, &c.value, &c.path, &c.expires};
    size_t total = 0;
    for (const DSStr* part : parts) {
        size_t n = static_cast<size_t>(part->length());
        if (hasControl(part->c_str(), n) || memchr(part->c_str(), ';', n)) return false;
        total += n;
    }
    // The limit applies to name, value, path and expires together, not to each one.
    if (total > DSInetCookieJar::kMaxCookieBytes) return false;
    // strcspn reaches the name's full length only when it holds neither '=' nor a space: "a b"
    // gives 1, not 3, and is refused.
    return strcspn(c.name.c_str(), "= ") == static_cast<size_t>(c.name.length());
}

}  // namespace

bool DSInetCookieJar::store(DSInetCookie* cookie) {
    if (!acceptable(*cookie)) {
        DS_LOG("dsinet", 20, "refused a cookie with a malformed or oversized name or value");
        delete cookie;
        return false;
    }
    // Replacing a cookie is always possible; a new name needs room.
    if (!m_hash.get(cookie->name.c_str()) && m_hash.count() >= kMaxCookies) {
        DS_LOG("dsinet", 20, "refused a cookie: the jar holds %d already", kMaxCookies);
        delete cookie;
        return false;
    }
    m_hash.insertUniq(cookie->name.c_str(), cookie);
    // Reading the name back confirms that the hash now holds this very cookie; if it does not, the
    // cookie is deleted here.
    if (m_hash.get(cookie->name.c_str()) != cookie) {
        delete cookie;
        return false;
    }
    return true;
}

// A null value or expires becomes empty and a null path becomes "/"; a null name is refused before
// anything is allocated.
bool DSInetCookieJar::set(const char* name, const char* value, const char* path,
                          const char* expires, bool secure) {
    if (!name) return false;
    DSInetCookie* cookie = new DSInetCookie;
    bool ok = assignPart(cookie->name, name, strlen(name)) &&
              assignPart(cookie->value, value ? value : "", value ? strlen(value) : 0) &&
              assignPart(cookie->path, path ? path : "/", path ? strlen(path) : 1) &&
              assignPart(cookie->expires, expires ? expires : "", expires ? strlen(expires) : 0);
    cookie->secure = secure;
    if (!ok) {
        delete cookie;
        return false;
    }
    return store(cookie);
}

// The name runs up to the first '=' and the value up to the next ';'; a header without '=' stores
// nothing yet counts as success. "a=b; path=/x; secure" gives name "a", value "b", path "/x",
// secure true.
bool DSInetCookieJar::setFromHeader(const char* header) {
    const char* eq = header ? strchr(header, '=') : nullptr;
    if (!eq) return true;
    DSInetCookie* cookie = new DSInetCookie;
    bool ok = assignPart(cookie->name, header, static_cast<size_t>(eq - header)) &&
              assignPart(cookie->value, eq + 1, untilSemicolon(eq + 1));
    const char* path = strstr(header, "path=");
    if (path)
        ok = ok && assignPart(cookie->path, path + 5, untilSemicolon(path + 5));
    else
        ok = ok && assignPart(cookie->path, "/", 1);
    const char* expires = strstr(header, "expires=");
    if (expires && expires > header)
        ok = ok && assignPart(cookie->expires, expires + 8, untilSemicolon(expires + 8));
    const char* secure = strstr(header, "; secure");
    cookie->secure = secure && secure > header;
    if (!ok) {
        delete cookie;
        return false;
    }
    return store(cookie);
}

// Splits on ';', drops leading blanks and tabs, and skips pieces without '=' or named path or
// secure. Every cookie gets the same path. A refused cookie makes the result false but does not
// stop the rest: "a=1; path=/; b=2" stores a and b.
bool DSInetCookieJar::load(const char* text, const char* path) {
    if (!text) return true;
    bool allStored = true;
    const char* p = text;
    while (*p) {
        size_t len = untilSemicolon(p);
        const char* piece = p;
        const char* end = p + len;
        // Steps past the ';' only when one ended the piece, so the loop stops at the terminating
        // NUL.
        p = *end ? end + 1 : end;
        while (piece < end && (*piece == ' ' || *piece == '\t')) ++piece;
        const char* eq = static_cast<const char*>(memchr(piece, '=', static_cast<size_t>(end - piece)));
        if (!eq) continue;
        size_t nameLen = static_cast<size_t>(eq - piece);
        if ((nameLen == 4 && memcmp(piece, "path", 4) == 0) ||
            (nameLen == 6 && memcmp(piece, "secure", 6) == 0))
            continue;
        DSInetCookie* cookie = new DSInetCookie;
        bool ok = assignPart(cookie->name, piece, nameLen) &&
                  assignPart(cookie->value, eq + 1, static_cast<size_t>(end - eq - 1)) &&
                  assignPart(cookie->path, path ? path : "/", path ? strlen(path) : 1);
        if (!ok) {
            delete cookie;
            allStored = false;
            continue;
        }
        if (!store(cookie)) allStored = false;
    }
    return allStored;
}

bool DSInetCookieJar::text(DSStr& out) {
    out.clear();
    bool ok = true;
    // Once one append fails, ok stays false and later appends are skipped, so out may hold only
    // part of the jar.
    auto add = [&](const char* s, int n) { ok = ok && out.append(s, n); };
    auto addStr = [&](const DSStr& s) { add(s.c_str(), s.length()); };
    for (DSInetCookie* c = first(); c; c = next()) {
        if (!out.empty()) add("; ", 2);
        addStr(c->name);
        add("=", 1);
        addStr(c->value);
        add("; path=", 7);
        addStr(c->path);
        if (!c->expires.empty()) {
            add("; expires=", 10);
            addStr(c->expires);
        }
        if (c->secure) add("; secure", 8);
    }
    return ok;
}

DSInetCookie* DSInetCookieJar::find(const char* name) const {
    return name ? static_cast<DSInetCookie*>(m_hash.get(name)) : nullptr;
}

DSInetCookie* DSInetCookieJar::first() {
    m_cursor = m_hash.getFirst();
    return static_cast<DSInetCookie*>(DSHash::getValue(m_cursor));
}

DSInetCookie* DSInetCookieJar::next() {
    m_cursor = m_hash.getNext(m_cursor);
    return static_cast<DSInetCookie*>(DSHash::getValue(m_cursor));
}

// Secure cookies go only over https; otherwise the uri must start with the cookie's path, ignoring
// case, so path "/" matches "/x". A null uri counts as empty.
bool DSInetCookieJar::matches(const DSInetCookie& cookie, const char* uri, bool https) {
    if (cookie.secure && !https) return false;
    return strncasecmp(uri ? uri : "", cookie.path.c_str(),
                       static_cast<size_t>(cookie.path.length())) == 0;
}
