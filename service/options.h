// The command line of qxsvc, parsed by a pure function: argv in, the
// option values and what the program is to do out. Nothing is printed,
// read, prompted for or hashed here; the program does that afterwards
// (service/apply.h) in a thin step, so tables and a fuzz target can drive
// the parser.
//
// Options (long names with one or two dashes, shortened to a unique prefix;
// a short letter with a value takes it from the same or the next argument;
// later options override earlier ones):
//   -h -host VALUE          gateway host; the command-line client
//   -u -username VALUE      user
//   -p -password VALUE      password (wiped from argv, see command_line_copy.h)
//   -r -realm VALUE         sign-in realm ("Users" when not given)
//   -P -Port VALUE          control port, 1-65535 (below 1024 for root only)
//   -m -md5hash VALUE       certificate pin: 32 or 64 hexadecimal digits
//   -f -certificate VALUE   the gateway certificate (DER or PEM); the SHA-256
//                           digest of its DER form is the pin
//   -x                      parameter block on standard input
//   -v -version             version banner, status 0
//   -L -log-level VALUE     log level 0-5 (anything else: a usage error)
//   -K -Kill                stop the caller's user interface and services
//   -y -proxy VALUE         proxy host: every connection of the session
//                           goes through it (port 80 without -z)
//   -z -proxy-port VALUE    proxy port, 1-65535 (kept as typed as well)
//   -s -proxy-user VALUE    proxy user; without -a the proxy password is
//                           asked for after the user's
//   -a -proxy-pass VALUE    proxy password (wiped from argv, as -p)
//   -d -proxy-domain VALUE  proxy domain
//                           (-z, -s, -a and -d without -y: a usage error)
//   -g -upload-log          upload the logs after sign-in
//   -U -Url VALUE           sign-in URL
//   --help, -help           the usage text on standard output, status 0
//                           (only written out in full)
// A host (-h, -y) must be a host name or an address and the sign-in URL
// one with a host; a word that is neither an option nor an option's value
// is a usage error, as an unknown option is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/option_scan.h"

namespace qxsvc {

// The option table, in the order getopt's table had it.
extern const DsOptionSpec kServiceOptions[];
extern const size_t kServiceOptionCount;

enum class Action {
    kRun,      // the service (no arguments) or the command-line client
    kUsage,    // print the complaints and the usage text, status 2
    kVersion,  // print the version banner, status 0
    kHelp,     // --help: print the usage text, status 0
    kKill,     // -K, status 0
    kExit,     // end with exitStatus (a failure of the apply step)
};

// Where the pin comes from (the last option that gave one).
enum class PinSource { kNone, kArgument, kFile, kStdinBlock };

struct ServiceOptions {
    // The option fields, in the service object's order. A string that no
    // option gave is unset.
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<std::string> password;
    uint16_t servicePort = 4242;
    std::optional<std::string> realm;
    std::optional<std::string> pin;  // 32 or 64 lower-case hexadecimal digits
    std::optional<std::string> proxyHost;
    uint16_t proxyPort = 80;
    std::optional<std::string> proxyPortText;
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;
    std::optional<std::string> proxyDomain;
    std::optional<std::string> signInUrl;

    // The command-line client rather than the service.
    bool clientMode = false;
    // -g: upload the logs.
    bool uploadLog = false;
    // The user log level (0-5) to set, when one is to be set.
    std::optional<int> logLevel;

    // Left for the apply step.
    bool readStdinBlock = false;  // -x
    bool hostFromBlock = false;   // the host is the block's "vrxhost"
    PinSource pinSource = PinSource::kNone;
    std::string certificateFile;  // -f
    bool promptForPassword = false;
    // A proxy user without a proxy password: asked for, so that it never
    // has to be on the command line.
    bool promptForProxyPassword = false;

    // Overwrites the secrets held here (passwords) before they are dropped.
    void wipeSecrets();
};

// A secret value inside argv: argument index and offset of its first byte.
struct SecretSpan {
    int arg;
    size_t offset;
};

struct ParseResult {
    Action action = Action::kRun;
    int exitStatus = 0;
    ServiceOptions options;
    std::string out;  // printed on standard output before the usage text
    std::string err;  // the parser's complaint, for standard error
    std::vector<SecretSpan> secrets;
    // Set by main (hideSecretArguments): the error with which the kernel
    // refused to show the command line's copy; 0 when it shows it.
    int commandLineCopyError = 0;
};

// Parses the command line. With fewer than two arguments the program is
// the service: kRun with no option set. `callerIsRoot` decides whether a
// control port below 1024 is allowed.
ParseResult parseServiceOptions(int argc, const char* const* argv, bool callerIsRoot);

// Overwrites every secret value in argv: the value becomes kSecretMarker
// (cut to the value's own length when that is shorter). When the words lie
// one after the other (as the kernel lays them out) the words after the
// value move up to the marker, argv follows them, and the freed bytes at
// the end of the area become zeros; otherwise the rest of the value becomes
// zeros in place. The options hold their own copies. The kernel goes on
// showing the whole area it laid out (/proc/<pid>/cmdline), so the zeros at
// its end still give the values' lengths: see command_line_copy.h.
void wipeSecrets(int argc, char** argv, const std::vector<SecretSpan>& secrets);

// The argument words, each ended by a zero byte, with every secret value
// replaced by the whole kSecretMarker: nothing in it depends on a secret.
std::string wordsWithMarkers(int argc, const char* const* argv,
                             const std::vector<SecretSpan>& secrets);
constexpr const char kSecretMarker[] = "xxx";

// A pin as typed: 32 or 64 hexadecimal digits of either case, returned in
// lower case; false for anything else.
bool normalizePin(const std::string& text, std::string* pin);

}  // namespace qxsvc
