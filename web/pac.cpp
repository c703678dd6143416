/*
 * Builds proxy auto-configuration scripts as text. Each builder feeds fragments into a Script,
 * which keeps one buffer; after any failed append it drops the rest, so one check in finish
 * reports the failure. Caller texts bound for a script string literal pass safeForScript first,
 * and network entries become isInNet terms through inet_ntop. The generated function tests its
 * rules top to bottom, so the order of appends in each builder sets which condition wins.
 */
#include "web/pac.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/list.h"
#include "foundation/str.h"

namespace {

const char kHeader[] = "function FindProxyForURL(url, host) {\r\n";
const char kFooter[] = "}\r\n";
const char kReturnDirect[] = "\t\treturn \"DIRECT\";\r\n";
const char kCloseBlock[] = "\t}\r\n";
// Exactly 15 characters; addRenamed copies that many bytes of the new name over each hit, and
// "FindClientProxy" and "FindServerProxy" have 15 as well.
const char kFunctionName[] = "FindProxyForURL";

// A script under construction; remembers whether any append failed.
class Script {
public:
    void add(const char* s) { add(s, strlen(s)); }
    void add(const char* s, size_t n) {
        // After one failed append the text is incomplete, so later appends are dropped and finish
        // reports ENOMEM.
        if (!m_ok) return;
        // Keeps the length at most INT_MAX / 2, so the subtraction cannot wrap: with 100 bytes
        // held, any n above INT_MAX / 2 - 100 fails the script.
        if (n > static_cast<size_t>(INT_MAX / 2) - static_cast<size_t>(m_text.length()) ||
            !m_text.append(s, static_cast<int>(n)))
            m_ok = false;
    }
    // A copy of the first n bytes of `script` with every FindProxyForURL
    // renamed to `newName` (same length), then a line end.
    void addRenamed(const char* script, size_t n, const char* newName) {
        // Kept as an offset, not a pointer, because the append may move the buffer; pointers are
        // taken only after it.
        int start = m_text.length();
        add(script, n);
        if (!m_ok) return;
        const size_t nameLen = sizeof(kFunctionName) - 1;
        char* p = m_text.data() + start;
        char* end = m_text.data() + m_text.length();
        // Scans only the bytes just appended, so earlier text and the header added later keep
        // their names.
        while (static_cast<size_t>(end - p) >= nameLen) {
            char* hit = static_cast<char*>(memmem(p, static_cast<size_t>(end - p), kFunctionName,
                                                  nameLen));
            if (!hit) break;
            memcpy(hit, newName, nameLen);
            p = hit + nameLen;
        }
        // Puts the next script or function on a line of its own.
        add("\r\n");
    }
    // Hands the text over as a malloc'ed copy.
    int finish(char** out, unsigned* outLen) {
        if (!m_ok) return ENOMEM;
        char* copy = static_cast<char*>(malloc(static_cast<size_t>(m_text.length()) + 1));
        if (!copy) return ENOMEM;
        memcpy(copy, m_text.c_str(), static_cast<size_t>(m_text.length()));
        copy[m_text.length()] = '\0';
        *out = copy;
        if (outLen) *outLen = static_cast<unsigned>(m_text.length());
        return 0;
    }

private:
    DSStr m_text;
    bool m_ok = true;
};

// True when the n bytes may stand inside a double-quoted script string
// without ending it or the line: printable ASCII without '"' and '\'.
bool safeForScript(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // An empty text passes; control bytes, DEL and bytes above 0x7e fail, as do the quote and
        // backslash that would end or escape the literal.
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

bool safeForScript(const char* s) { return safeForScript(s, strlen(s)); }

// Dotted-decimal address and mask of one network list entry.
bool networkTexts(const void* value, char addr[INET_ADDRSTRLEN], char mask[INET_ADDRSTRLEN]) {
    if (!value) return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(value);
    // Bytes 0-3 are the address and 4-7 the mask, both in network byte order as inet_ntop expects.
    return inet_ntop(AF_INET, bytes, addr, INET_ADDRSTRLEN) &&
           inet_ntop(AF_INET, bytes + 4, mask, INET_ADDRSTRLEN);
}

void addIsInNet(Script& script, const char* addr, const char* mask) {
    script.add("isInNet(host, \"");
    script.add(addr);
    script.add("\", \"");
    script.add(mask);
    script.add("\")");
}

bool isZeroNetwork(const void* value) {
    static const unsigned char zero[4] = {0, 0, 0, 0};
    // Only the address half is compared, not the mask; a null entry is not a zero network.
    return value && memcmp(value, zero, 4) == 0;
}

// "\telse if (" + isInNet terms joined by "\r\n\t\t|| "; false for an entry
// without its 8 bytes.
bool addNetworkCondition(Script& script, DSList* list, DSListItem* first) {
    // The caller closes the parenthesis and writes the block. On a bad entry the partial text
    // stays in the script, and callers return EINVAL without finishing it.
    script.add("\telse if (");
    for (DSListItem* item = first; item; item = list->getNext(item)) {
        char addr[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
        if (!networkTexts(list->getValue(item), addr, mask)) return false;
        if (item != first) script.add("\r\n\t\t|| ");
        addIsInNet(script, addr, mask);
    }
    return true;
}

void addReturnProxy(Script& script, const char* indent, const char* proxy, size_t n) {
    script.add(indent);
    script.add("return \"PROXY ");
    script.add(proxy, n);
    script.add("\";\r\n");
}

void addShExpMatchOpen(Script& script, const char* prefix, const char* what, const char* text,
                       size_t n, const char* suffix) {
    script.add(prefix);
    script.add("if (shExpMatch(");
    script.add(what);
    script.add(", \"");
    script.add(text, n);
    script.add(suffix);
    script.add("\")) {\r\n");
}

// One "scheme=host:port" entry after another, joined by ';'.
bool addPerSchemeRules(Script& script, const char* spec) {
    const char* p = spec;
    for (;;) {
        const char* eq = strchr(p, '=');
        // A segment without '=', such as the empty one after a trailing ';', makes the spec
        // malformed.
        if (!eq) return false;
        addShExpMatchOpen(script, "\t", "url", p, static_cast<size_t>(eq - p), "://*");
        const char* value = eq + 1;
        const char* semi = strchr(value, ';');
        size_t valueLen = semi ? static_cast<size_t>(semi - value) : strlen(value);
        addReturnProxy(script, "\t\t", value, valueLen);
        script.add(kCloseBlock);
        if (!semi) return true;
        p = semi + 1;
    }
}

bool isPerSchemeSpec(const char* spec) {
    return strstr(spec, "https=") || strstr(spec, "http=") || strstr(spec, "gopher=") ||
           strstr(spec, "ftp=");
}

}  // namespace

int create_internal_pac(const char* proxy, char** out) {
    if (!out) return EINVAL;
    *out = nullptr;
    Script script;
    script.add(kHeader);
    if (proxy && *proxy) {
        if (!safeForScript(proxy)) return EINVAL;
        addReturnProxy(script, "\t", proxy, strlen(proxy));
    } else {
        script.add("\treturn \"DIRECT\";\r\n");
    }
    script.add(kFooter);
    return script.finish(out, nullptr);
}

int create_external_pac(const char* proxySpec, DSList* hostPatterns, DSList* networks,
                        char** out) {
    if (!out) return EINVAL;
    *out = nullptr;
    Script script;
    script.add(kHeader);
    if (!proxySpec || !*proxySpec) {
        script.add("\treturn \"DIRECT\";\r\n");
        script.add(kFooter);
        return script.finish(out, nullptr);
    }
    if (!safeForScript(proxySpec)) return EINVAL;

    // Networks come first, then host patterns, then the proxy. The first matching block returns,
    // so an address in a listed network goes DIRECT whatever else matches.
    if (networks) {
        for (DSListItem* item = networks->getHead(); item; item = networks->getNext(item)) {
            char addr[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
            if (!networkTexts(networks->getValue(item), addr, mask)) return EINVAL;
            script.add("\tif (");
            addIsInNet(script, addr, mask);
            script.add(") {\r\n");
            script.add(kReturnDirect);
            script.add(kCloseBlock);
        }
    }
    if (hostPatterns) {
        for (DSListItem* item = hostPatterns->getHead(); item;
             item = hostPatterns->getNext(item)) {
            const char* pattern = static_cast<const char*>(hostPatterns->getValue(item));
            if (!pattern || !safeForScript(pattern)) return EINVAL;
            addShExpMatchOpen(script, "\t", "host", pattern, strlen(pattern), "");
            script.add(kReturnDirect);
            script.add(kCloseBlock);
        }
    }

    // A single proxy takes everything left; per-scheme rules instead leave unlisted schemes to the
    // DIRECT at the end.
    if (!isPerSchemeSpec(proxySpec)) {
        addReturnProxy(script, "\t", proxySpec, strlen(proxySpec));
        script.add(kFooter);
        return script.finish(out, nullptr);
    }
    if (!addPerSchemeRules(script, proxySpec)) return EINVAL;
    script.add("\treturn \"DIRECT\";\r\n");
    script.add(kFooter);
    return script.finish(out, nullptr);
}

int create_qx_pac(const char* clientPac, unsigned clientLen, const char* gatewayPac,
                  unsigned gatewayLen, const char* gatewayProxy, unsigned gatewayProxyLen,
                  const char* gatewayHost, unsigned gatewayHostLen, const char* gatewayAddr,
                  unsigned gatewayAddrLen, DSList* includeNets, DSList* excludeNets, char** out,
                  unsigned* outLen) {
    // Cleared first so that each EINVAL return leaves *out null when out was given.
    if (out) *out = nullptr;
    if (!clientPac || !gatewayPac || !gatewayProxy || !gatewayHost || !out || !outLen)
        return EINVAL;
    // Texts that stop early at a NUL end there.
    size_t proxyLen = strnlen(gatewayProxy, gatewayProxyLen);
    size_t hostLen = strnlen(gatewayHost, gatewayHostLen);
    size_t addrLen = gatewayAddr ? strnlen(gatewayAddr, gatewayAddrLen) : 0;
    if (!safeForScript(gatewayProxy, proxyLen) || !safeForScript(gatewayHost, hostLen) ||
        (addrLen && !safeForScript(gatewayAddr, addrLen)))
        return EINVAL;

    // Only the exact six bytes "DIRECT" count; "direct" or any other text is written as a proxy.
    const bool direct = proxyLen == 6 && memcmp(gatewayProxy, "DIRECT", 6) == 0;
    Script script;
    // Both scripts precede the new header with their FindProxyForURL renamed, so the new function
    // is the only one of that name and can call either.
    script.addRenamed(clientPac, clientLen, "FindClientProxy");
    script.addRenamed(gatewayPac, gatewayLen, "FindServerProxy");
    script.add(kHeader);

    auto addGatewayRule = [&]() {
        if (direct)
            script.add(kReturnDirect);
        else
            addReturnProxy(script, "\t\t", gatewayProxy, proxyLen);
        script.add(kCloseBlock);
    };
    // Requests to the gateway's host, or to its address when given, follow gatewayProxy before any
    // network rule.
    addShExpMatchOpen(script, "\t", "host", gatewayHost, hostLen, "");
    addGatewayRule();
    if (addrLen) {
        addShExpMatchOpen(script, "\telse \t", "host", gatewayAddr, addrLen, "");
        addGatewayRule();
    }

    // Exclude networks come before include networks, so an address in both goes to the client's
    // logic.
    if (excludeNets && excludeNets->count() > 0) {
        if (!addNetworkCondition(script, excludeNets, excludeNets->getHead())) return EINVAL;
        script.add("){\r\n");
        script.add("\t\treturn FindClientProxy(url, host);\r\n");
        script.add(kCloseBlock);
    }

    if (includeNets && includeNets->count() > 0) {
        DSListItem* first = includeNets->getHead();
        // A default route first in the list says nothing once narrower
        // networks follow.
        if (isZeroNetwork(includeNets->getValue(first)) && includeNets->count() > 1)
            first = includeNets->getNext(first);
        if (!addNetworkCondition(script, includeNets, first)) return EINVAL;
        script.add(")\r\n\t{\r\n");
        script.add("\t\treturn FindServerProxy(url, host);\r\n");
        script.add(kCloseBlock);
        script.add("\telse {\r\n");
        script.add("\t\treturn FindClientProxy(url, host);\r\n");
        script.add(kCloseBlock);
        script.add("}");
    } else {
        script.add("\telse {\r\n");
        script.add("\t\treturn FindServerProxy(url, host);\r\n");
        script.add(kCloseBlock);
        script.add(kFooter);
    }
    return script.finish(out, outLen);
}
