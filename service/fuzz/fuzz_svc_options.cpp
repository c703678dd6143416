// qxsvc runs set-uid root, so its argument vector is outside input to
// root. The input is split at NUL bytes into arguments; the first byte
// chooses whether the caller is root. Checked: the parser never crashes,
// its result is consistent, the option scanner agrees with the C library's
// getopt_long_only, wiping leaves no secret byte behind, and the words
// for the kernel's copy of the command line hold the marker in place of
// each secret.
#include <getopt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "service/options.h"

namespace {

constexpr size_t kMaxArgs = 64;

void check(bool ok) {
    if (!ok) abort();
}

std::vector<std::string> scanWithOurs(int argc, const char* const* argv) {
    std::vector<std::string> found;
    DsOptionScanner scanner(argc, argv, qxsvc::kServiceOptions, qxsvc::kServiceOptionCount);
    DsOptionEvent e;
    while (scanner.next(&e)) {
        if (e.letter == 0) {
            found.push_back("?");
            continue;
        }
        check(!e.value || e.value == argv[e.valueArg] + e.valueOffset);
        found.push_back(std::string(1, e.letter) + (e.value ? "=" + std::string(e.value) : ""));
    }
    return found;
}

std::vector<std::string> scanWithLibc(const std::vector<std::string>& args) {
    std::vector<std::vector<char>> storage;
    for (const std::string& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char*> argv;
    for (std::vector<char>& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<struct option> longs;
    std::string optstring;
    for (size_t i = 0; i < qxsvc::kServiceOptionCount; ++i) {
        const DsOptionSpec& s = qxsvc::kServiceOptions[i];
        if (s.wholeNameOnly) continue;  // not a getopt option; compared without
        longs.push_back({s.name, s.takesValue ? required_argument : no_argument, nullptr,
                         s.letter});
        optstring += s.letter;
        if (s.takesValue) optstring += ':';
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    std::vector<std::string> found;
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long_only((int)args.size(), argv.data(), optstring.c_str(), longs.data(),
                                 nullptr)) != -1) {
        if (c == '?') {
            found.push_back("?");
            break;
        }
        found.push_back(std::string(1, (char)c) + (optarg ? "=" + std::string(optarg) : ""));
    }
    return found;
}

bool isLowerHex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool root = data[0] & 1;
    std::vector<std::string> args = {"qxsvc"};
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1, pos = 0;
    while (pos < len && args.size() < kMaxArgs) {
        const char* nul = static_cast<const char*>(memchr(text + pos, '\0', len - pos));
        size_t end = nul ? (size_t)(nul - text) : len;
        args.emplace_back(text + pos, end - pos);
        pos = end + 1;
    }
    // The words one after the other, as the kernel lays them out.
    std::vector<char> area;
    for (const std::string& a : args) area.insert(area.end(), a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char*> argv;
    for (size_t i = 0, at = 0; i < args.size(); at += args[i].size() + 1, ++i)
        argv.push_back(area.data() + at);
    argv.push_back(nullptr);
    const int argc = (int)args.size();

    // "--help" is no getopt option: lines that name it are compared
    // without.
    bool namesHelp = false;
    for (const std::string& a : args) namesHelp = namesHelp || a == "--help" || a == "-help";
    if (!namesHelp) check(scanWithOurs(argc, argv.data()) == scanWithLibc(args));

    qxsvc::ParseResult r = qxsvc::parseServiceOptions(argc, argv.data(), root);
    const qxsvc::ServiceOptions& o = r.options;
    switch (r.action) {
        case qxsvc::Action::kRun:
            check(r.exitStatus == 0 && r.err.empty() && r.out.empty());
            check(o.clientMode == (argc >= 2));
            if (o.clientMode) {
                check(o.host || o.hostFromBlock);
                check(o.pinSource != qxsvc::PinSource::kNone);
                check(o.password || o.promptForPassword || o.readStdinBlock);
                check(o.logLevel && *o.logLevel >= 0 && *o.logLevel <= 5);
                check(o.promptForProxyPassword == (o.proxyUser && !o.proxyPassword));
                // The proxy's other options only with its host.
                check(o.proxyHost ||
                      !(o.proxyUser || o.proxyPassword || o.proxyDomain || o.proxyPortText));
            }
            check(o.servicePort >= 1 && (root || o.servicePort >= 1024));
            break;
        case qxsvc::Action::kUsage:
            check(r.exitStatus == 2 && !o.promptForPassword && !o.promptForProxyPassword);
            break;
        case qxsvc::Action::kVersion:
        case qxsvc::Action::kHelp:
        case qxsvc::Action::kKill:
            check(r.exitStatus == 0);
            break;
        case qxsvc::Action::kExit:
            check(false);  // only the apply step ends so
    }
    if (o.pin) check((o.pin->size() == 32 || o.pin->size() == 64) && isLowerHex(*o.pin));
    if (o.proxyPortText) {
        check(!o.proxyPortText->empty() && o.proxyPortText->find_first_not_of("0123456789") ==
                                               std::string::npos);
        check(o.proxyPort >= 1);
    }

    // The words for the kernel's copy: every other word as it is, each
    // secret value the whole marker; the same before and after the wipe.
    std::string copyWords;
    for (const qxsvc::SecretSpan& s : r.secrets)
        check(s.arg > 0 && s.arg < argc && s.offset <= args[(size_t)s.arg].size());
    for (int i = 0; i < argc; ++i) {
        std::string word = args[(size_t)i];
        for (const qxsvc::SecretSpan& s : r.secrets)
            if (s.arg == i) word = word.substr(0, s.offset) + qxsvc::kSecretMarker;
        copyWords += word + '\0';
    }
    check(qxsvc::wordsWithMarkers(argc, argv.data(), r.secrets) == copyWords);

    qxsvc::wipeSecrets(argc, argv.data(), r.secrets);
    check(qxsvc::wordsWithMarkers(argc, argv.data(), r.secrets) == copyWords);
    // Each secret is the marker (as long as it fits), every other word is
    // as it was, the words still lie one after the other, and the freed
    // bytes at the end are zeros.
    std::vector<bool> secret((size_t)argc, false);
    for (const qxsvc::SecretSpan& s : r.secrets) {
        check(s.arg > 0 && s.arg < argc && s.offset <= args[(size_t)s.arg].size());
        secret[(size_t)s.arg] = true;
        const std::string& before = args[(size_t)s.arg];
        const size_t valueLength = before.size() - s.offset;
        const size_t marker = valueLength < 3 ? valueLength : 3;
        check(std::string(argv[s.arg]) == before.substr(0, s.offset) + std::string(marker, 'x'));
    }
    for (int i = 0; i < argc; ++i) {
        if (!secret[(size_t)i]) check(std::string(argv[i]) == args[(size_t)i]);
        if (i + 1 < argc) check(argv[i + 1] == argv[i] + strlen(argv[i]) + 1);
    }
    for (const char* p = argv[argc - 1] + strlen(argv[argc - 1]); p < area.data() + area.size(); ++p)
        check(*p == '\0');
    return 0;
}
