/*
 * Turns the controller's argument vector into a Parsed result. A scanner walks the letters listed
 * in kOptions, and each event fills one field of Options, so a later option overwrites an earlier
 * one. A bad pin, a bad proxy port or a scanner error stops the walk and returns kUsage with its
 * complaint. -v returns kVersion at once and leaves the rest of the vector unread. Only a walk
 * that ends normally gets the realm and proxy-port defaults. The text functions build the usage
 * and version lines from kModule and the release constants.
 */
#include "controller/qxapp_options.h"

#include <stdlib.h>

#include "foundation/option_scan.h"
#include "quexa_version.h"
#include "signin/option_values.h"

namespace qxapp {

namespace {

const char kModule[] = "qxui";
using quexa::kRelease;
using quexa::kVersion;

// Every option is a letter; the scanner needs a long name for each, and a
// one-letter name reads exactly like the letter.
const DsOptionSpec kOptions[] = {
    {"h", 'h', true},  {"u", 'u', true},  {"p", 'p', true},  {"r", 'r', true},
    {"c", 'c', true},  {"f", 'f', true},  {"m", 'm', true},  {"l", 'l', true},
    {"L", 'L', true},  {"x", 'x', false}, {"v", 'v', false}, {"y", 'y', true},
    {"z", 'z', true},  {"s", 's', true},  {"a", 'a', true},  {"d", 'd', true},
    {"n", 'n', true},  {"t", 't', true},  {"U", 'U', true},
};

// Keeps the options parsed so far and appends the complaint rather than replacing it.
Parsed usage(Parsed&& p, const std::string& complaint) {
    p.action = Action::kUsage;
    p.complaint += complaint;
    return std::move(p);
}

}  // namespace

Parsed parseOptions(int argc, const char* const* argv) {
    Parsed p;
    Options& o = p.options;
    DsOptionScanner scanner(argc, argv, kOptions, sizeof kOptions / sizeof kOptions[0]);
    DsOptionEvent e;
    while (scanner.next(&e)) {
        const char* v = e.value;
        switch (e.letter) {
            // A letter of 0 is the scanner's error event, and its error text becomes the
            // complaint.
            case 0: return usage(std::move(p), e.error);
            case 'h':
                o.host = v;
                o.hostSource = Source::kOption;
                break;
            case 'u': o.user = v; break;
            case 'p': o.password = v; break;
            case 'r': o.realm = v; break;
            case 'c':
                o.cookies = v;
                o.cookiesSource = Source::kOption;
                break;
            case 'f':
                o.certificateFile = v;
                // A certificate file means the pin is taken from the file later, so any earlier -m
                // pin is dropped. A later -m still overrides it.
                o.pin.reset();
                o.pinSource = Source::kFile;
                break;
            case 'm': {
                std::string pin;
                // The pin is stored in the form normalizePin gives. A value it rejects ends the
                // parse with usage.
                if (!signin::normalizePin(v, &pin))
                    return usage(std::move(p),
                                 "qxapp> Invalid certificate hash: 32 or 64 hexadecimal digits\n");
                o.pin = pin;
                o.pinSource = Source::kOption;
                break;
            }
            case 'l':
                // Only -l sets logLevelGiven, so the entry can tell an explicit 3 from the default
                // 3.
                o.logLevel = signin::parseUserLogLevel(v);
                o.logLevelGiven = true;
                break;
            case 'L': o.svcLogLevel = signin::parseUserLogLevel(v); break;
            case 'x':
                o.readStdinBlock = true;
                // -x clears any host, cookies and pin given before it and hands them to the
                // parameter block. An -h, -c, -m or -f after it sets its own source back, so that
                // later option wins.
                o.hostSource = o.cookiesSource = o.pinSource = Source::kStdinBlock;
                o.host.reset();
                o.cookies.reset();
                o.pin.reset();
                break;
            case 'v': p.action = Action::kVersion; return p;
            case 'y': o.proxy = v; break;
            case 'z': {
                uint16_t port = 0;
                // The port is stored even when no -y is given. A value parsePort rejects ends the
                // parse.
                if (!signin::parsePort(v, &port))
                    return usage(std::move(p), "qxapp> Invalid proxy port number\n");
                o.proxyPort = port;
                break;
            }
            case 's': o.proxyUser = v; break;
            case 'a': o.proxyPassword = v; break;
            case 'd': o.proxyDomain = v; break;
            case 'n': o.connectScript = v; break;
            case 't': o.disconnectScript = v; break;
            case 'U': o.signInUrl = v; break;
        }
    }
    // These defaults apply only on the kRun path, because usage and version results return before
    // reaching them.
    if (!o.realm) o.realm = "Users";
    // A proxy without a port is reached at 80, by the sign-in, the tunnel,
    // the sign-out and the log upload alike.
    if (o.proxy && o.proxyPort == -1) o.proxyPort = kDefaultProxyPort;
    return p;
}

// kModule starts each usage form, for example "usage: qxui -h host ...".
std::string usageText() {
    std::string m = kModule;
    return "usage: " + m + " -h host -u user -p passwd -r realm -f cert_file [-l log_level] " +
           "[-L log_level]\n       " + m + " -h host -c cookies -f cert_file [-l log_level] " +
           "[-L log_level] [-U sign_in_url]\n       " + m + " -v" +
           "\n    log_level : 0 : Log Critical messages only\n"
           "                1 : Log Critital and Error messages\n"
           "                2 : Log Critital, Error and Warning messages\n"
           "                3 : Log Critital, Error, Warning and Info messages(default)\n"
           "                4 : Log All Verbose messages\n"
           "                5 : Log All messages\n";
}

std::string shortUsageText() {
    std::string m = kModule;
    return "usage: " + m + " -h host -u user -p passwd -r realm -f cert_file\n    or " + m +
           " -h host -c cookies";
}

// __DATE__ and __TIME__ give when this file was compiled, not when the program runs.
std::string versionText() {
    return std::string("Corvane Quexa for Linux.\n") + "Version         : " + kVersion + "\n" +
           "Release Version : " + kRelease + "\n" + "Build Date/Time : " + __DATE__ + " " +
           __TIME__ + "\n";
}

// Unlike versionText, this has no product line and leaves a space before the newline after the
// version.
std::string versionLogText() {
    return std::string("Version         : ") + kVersion + " \nRelease Version : " + kRelease +
           "\nBuild Date/Time : " + __DATE__ + " " + __TIME__ + "\n";
}

}  // namespace qxapp
