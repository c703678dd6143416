#include "service/options.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "foundation/strutil.h"
#include "signin/option_values.h"
#include "web/url.h"

namespace qxsvc {

namespace {
// --help has no short form; this letter only tells it apart.
constexpr char kHelpLetter = 'H';
}  // namespace

// An ambiguous prefix lists its possibilities in this order.
const DsOptionSpec kServiceOptions[] = {
    {"host", 'h', true},         {"username", 'u', true},   {"realm", 'r', true},
    {"password", 'p', true},     {"Port", 'P', true},       {"md5hash", 'm', true},
    {"certificate", 'f', true},  {"x", 'x', false},         {"version", 'v', false},
    {"log-level", 'L', true},    {"Kill", 'K', false},      {"proxy", 'y', true},
    {"proxy-port", 'z', true},   {"proxy-user", 's', true}, {"proxy-pass", 'a', true},
    {"proxy-domain", 'd', true}, {"upload-log", 'g', false}, {"Url", 'U', true},
    {"help", kHelpLetter, false, true},
};
const size_t kServiceOptionCount = sizeof kServiceOptions / sizeof kServiceOptions[0];

namespace {

constexpr int kDefaultUserLogLevel = 3;
constexpr int kFirstUnprivilegedPort = 1024;

ParseResult usage(ParseResult&& r, const std::string& out) {
    r.action = Action::kUsage;
    r.exitStatus = 2;
    r.out += out;
    return std::move(r);
}

// What is wrong with a host given as `option`, or "" when it is a name or
// an address a connection can take: said before any lookup, which would
// only report a name that does not resolve.
std::string hostComplaint(const char* option, const char* host) {
    if (!*host) return std::string("Invalid host given with ") + option + ": it is empty\n";
    if (!DSUrl::validHost(host))
        return std::string("Invalid host given with ") + option +
               ": not a host name (letters, digits, '-' and '.') or an IP address\n";
    return "";
}

std::string signInUrlComplaint(const char* url) {
    if (!*url) return "Invalid sign-in URL given with -U: it is empty\n";
    if (!DSUrl(url).isValid())
        return "Invalid sign-in URL given with -U: not a URL with a host name or an IP address, "
               "such as https://HOST/PATH\n";
    return "";
}

bool printable(const char* word) {
    for (const char* c = word; *c; ++c)
        if (*c < 0x20 || *c > 0x7e) return false;
    return true;
}

// A word that is neither an option nor an option's value. It is shown as
// typed unless it follows a password (it may be the password's second
// half, unquoted) or holds what a terminal would take for a command.
std::string strayComplaint(const char* program, const char* const* argv, int index,
                           const std::vector<SecretSpan>& secrets) {
    bool afterSecret = false;
    for (const SecretSpan& s : secrets) afterSecret = afterSecret || s.arg == index - 1;
    std::string text = std::string(program) + ": unexpected argument ";
    if (afterSecret)
        text += std::to_string(index) + " (after a password, not shown)";
    else if (printable(argv[index]))
        text += "'" + std::string(argv[index]) + "'";
    else
        text += std::to_string(index);
    text += ": neither an option nor an option's value";
    if (afterSecret) text += "; quote a password that holds blanks";
    return text + "\n";
}

// -s, -a, -d and -z act only on the proxy that -y names.
std::string proxyWithoutHostComplaint(const ServiceOptions& o) {
    std::vector<std::string> given;
    if (o.proxyUser) given.push_back("-s");
    if (o.proxyPassword) given.push_back("-a");
    if (o.proxyDomain) given.push_back("-d");
    if (o.proxyPortText) given.push_back("-z");
    if (o.proxyHost || given.empty()) return "";
    return "The proxy option" + std::string(given.size() > 1 ? "s " : " ") +
           ds::listInWords(given) + " need" + (given.size() > 1 ? "" : "s") +
           " -y: give the proxy's host with -y\n";
}

}  // namespace

void ServiceOptions::wipeSecrets() {
    for (std::optional<std::string>* secret : {&password, &proxyPassword}) {
        if (!*secret) continue;
        std::string& s = **secret;
        if (!s.empty()) explicit_bzero(&s[0], s.size());
        secret->reset();
    }
}

bool normalizePin(const std::string& text, std::string* pin) {
    return signin::normalizePin(text, pin);
}

ParseResult parseServiceOptions(int argc, const char* const* argv, bool callerIsRoot) {
    ParseResult r;
    if (argc < 2) return r;  // the service
    ServiceOptions& o = r.options;
    o.realm = "Users";

    DsOptionScanner scanner(argc, argv, kServiceOptions, kServiceOptionCount);
    DsOptionEvent e;
    while (scanner.next(&e)) {
        const char* v = e.value;
        switch (e.letter) {
            case 0:
                r.err = e.error;
                return usage(std::move(r), "");
            case 'h': {
                std::string complaint = hostComplaint("-h", v);
                if (!complaint.empty()) return usage(std::move(r), complaint);
                o.host = v;
                o.hostFromBlock = false;
                o.clientMode = true;
                break;
            }
            case 'u': o.user = v; break;
            case 'r': o.realm = v; break;
            case 'p':
                o.password = v;
                r.secrets.push_back({e.valueArg, e.valueOffset});
                break;
            case 'P':
                if (!signin::parsePort(v, &o.servicePort))
                    return usage(std::move(r), "Invalid service port number\n");
                if (o.servicePort < kFirstUnprivilegedPort && !callerIsRoot)
                    return usage(std::move(r), "Service ports below 1024 are for root only\n");
                break;
            case 'm': {
                std::string pin;
                if (!normalizePin(v, &pin))
                    return usage(std::move(r),
                                 "Invalid certificate hash: 32 or 64 hexadecimal digits\n");
                o.pin = pin;
                o.pinSource = PinSource::kArgument;
                break;
            }
            case 'f':
                o.certificateFile = v;
                o.pin.reset();
                o.pinSource = PinSource::kFile;
                break;
            case 'x':
                o.readStdinBlock = true;
                o.host.reset();
                o.hostFromBlock = true;
                o.pin.reset();
                o.pinSource = PinSource::kStdinBlock;
                break;
            case 'v':
                r.action = Action::kVersion;
                return r;
            case kHelpLetter:
                r.action = Action::kHelp;
                return r;
            case 'L': {
                int level = 0;
                if (!signin::parseUserLogLevelStrictly(v, &level))
                    return usage(std::move(r), "Invalid log level: a number from 0 to 5\n");
                o.logLevel = level;
                break;
            }
            case 'K':
                r.action = Action::kKill;
                return r;
            case 'y': {
                std::string complaint = hostComplaint("-y", v);
                if (!complaint.empty()) return usage(std::move(r), complaint);
                o.proxyHost = v;
                break;
            }
            case 'z':
                if (!signin::parsePort(v, &o.proxyPort))
                    return usage(std::move(r), "Invalid proxy port number\n");
                o.proxyPortText = v;
                break;
            case 's': o.proxyUser = v; break;
            case 'a':
                o.proxyPassword = v;
                r.secrets.push_back({e.valueArg, e.valueOffset});
                break;
            case 'd': o.proxyDomain = v; break;
            case 'g': o.uploadLog = true; break;
            case 'U': {
                std::string complaint = signInUrlComplaint(v);
                if (!complaint.empty()) return usage(std::move(r), complaint);
                o.signInUrl = v;
                break;
            }
        }
    }
    if (!scanner.strayWords().empty()) {
        r.err = strayComplaint(argv[0] ? argv[0] : "qxsvc", argv, scanner.strayWords().front(),
                               r.secrets);
        return usage(std::move(r), "");
    }
    std::string proxyComplaint = proxyWithoutHostComplaint(o);
    if (!proxyComplaint.empty()) return usage(std::move(r), proxyComplaint);

    // A cookie from the block stands in for user and password, so the
    // password is asked for only without one.
    o.promptForPassword = o.user && !o.password && !o.readStdinBlock;
    // The proxy's password, also with a cookie from the block (the tunnel
    // goes through the proxy as well).
    o.promptForProxyPassword = o.proxyUser && !o.proxyPassword;
    bool haveHost = o.host || o.hostFromBlock;
    bool haveCredentials = o.password || o.promptForPassword || o.readStdinBlock;
    bool havePin = o.pinSource != PinSource::kNone;
    if (!haveHost || !haveCredentials || !havePin) {
        o.promptForPassword = false;
        o.promptForProxyPassword = false;
        return usage(std::move(r), "");
    }
    o.clientMode = true;
    if (!o.logLevel) o.logLevel = kDefaultUserLogLevel;
    return r;
}

void wipeSecrets(int argc, char** argv, const std::vector<SecretSpan>& secrets) {
    // The kernel lays the words out one after the other; only then can the
    // words after a value move up to close the gap.
    bool contiguous = argc > 0;
    for (int i = 0; contiguous && i + 1 < argc; ++i)
        contiguous = argv[i + 1] == argv[i] + strlen(argv[i]) + 1;
    char* areaEnd = contiguous ? argv[argc - 1] + strlen(argv[argc - 1]) + 1 : nullptr;
    // Later values first: moving the words after one leaves the earlier
    // values where their spans say.
    std::vector<SecretSpan> order(secrets);
    std::sort(order.begin(), order.end(), [](const SecretSpan& a, const SecretSpan& b) {
        return a.arg != b.arg ? a.arg > b.arg : a.offset > b.offset;
    });
    for (const SecretSpan& s : order) {
        char* value = argv[s.arg] + s.offset;
        size_t length = strlen(value);
        size_t marker = std::min(length, sizeof kSecretMarker - 1);
        memcpy(value, kSecretMarker, marker);
        size_t removed = length - marker;
        if (removed == 0) continue;
        if (!contiguous) {
            memset(value + marker, 0, removed);
            continue;
        }
        // The rest of the words move up, and the freed bytes at the end
        // become zeros: "ps" leaves trailing zeros out, so no gap shows.
        char* rest = value + length;
        memmove(value + marker, rest, (size_t)(areaEnd - rest));
        memset(areaEnd - removed, 0, removed);
        for (int i = s.arg + 1; i < argc; ++i) argv[i] -= removed;
    }
}

std::string wordsWithMarkers(int argc, const char* const* argv,
                             const std::vector<SecretSpan>& secrets) {
    std::vector<const SecretSpan*> secretOf((size_t)std::max(argc, 0), nullptr);
    for (const SecretSpan& s : secrets)
        if (s.arg >= 0 && s.arg < argc) secretOf[(size_t)s.arg] = &s;
    std::string words;
    for (int i = 0; i < argc; ++i) {
        if (const SecretSpan* s = secretOf[(size_t)i])
            words.append(argv[i], s->offset).append(kSecretMarker);
        else
            words.append(argv[i]);
        words += '\0';
    }
    return words;
}

}  // namespace qxsvc
