// The controller's command line (the vector the JNI entry points build),
// parsed by a pure function: argv in, the option values and what to do out.
// Nothing is read, prompted for, hashed or printed here; the entry does
// that afterwards.
//
// Options, as getopt reads "h:u:p:r:c:f:m:l:L:xvy:z:s:a:d:n:t:U:" (a value
// in the same word or the next; later options override earlier ones):
//   -h host   -u user   -p password   -r realm ("Users" when not given)
//   -c cookies          -f certificate file (the SHA-256 of its DER form is the pin)
//   -m pin: 32 or 64 hexadecimal digits
//   -l level  the controller's log level, -L level  the service's (0-5;
//             others become 3)
//   -x        host, cookies and pin from the parameter block on standard input
//   -v        the version banner
//   -y proxy host   -z proxy port (1-65535; 80 when not given)   -s proxy user
//   -a proxy password   -d proxy domain
//   -n connect script   -t disconnect script   -U sign-in URL
#pragma once

#include <optional>
#include <string>

namespace qxapp {

constexpr int kDefaultProxyPort = 80;

enum class Action {
    kRun,
    kUsage,    // print the complaint and the usage; the start fails
    kVersion,  // print the version banner
};

// Where the value that counts came from: the later option wins, so the
// parameter block counts only for what no later option gave.
enum class Source { kNone, kOption, kFile, kStdinBlock };

struct Options {
    std::optional<std::string> host, user, password, realm, cookies;
    std::optional<std::string> pin;  // lower-case hexadecimal, for Source::kOption
    std::string certificateFile;     // for Source::kFile
    Source hostSource = Source::kNone;
    Source cookiesSource = Source::kNone;
    Source pinSource = Source::kNone;
    bool readStdinBlock = false;
    int logLevel = 3;     // user levels 0-5
    int svcLogLevel = 3;
    bool logLevelGiven = false;
    std::optional<std::string> proxy;
    int proxyPort = -1;   // -1: none; kDefaultProxyPort with a proxy and no -z
    std::optional<std::string> proxyUser, proxyPassword, proxyDomain;
    std::optional<std::string> connectScript, disconnectScript, signInUrl;
};

struct Parsed {
    Action action = Action::kRun;
    Options options;
    std::string complaint;  // for standard error
};

Parsed parseOptions(int argc, const char* const* argv);

// The usage the entry prints on standard output when the options are
// incomplete, and the short form it logs.
std::string usageText();
std::string shortUsageText();
// The banner of -v, and the version lines of the log.
std::string versionText();
std::string versionLogText();

}  // namespace qxapp
