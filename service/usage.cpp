/*
 * Produces the usage and version texts as whole strings for the caller to print. usageText puts
 * the program name into three example lines, then appends the sign-in, proxy, logging and
 * miscellaneous sections, each opening with a blank line. versionText builds a banner from the
 * version constants and the compile date and time.
 */
#include "service/usage.h"

#include "foundation/text_escape.h"
#include "quexa_version.h"

namespace qxsvc {

std::string usageText(const char* argv0) {
    // The name from the command line is escaped before it goes into the text; with no argv0, the
    // examples show "qxsvc".
    const std::string p = argv0 ? DSEscaped(argv0) : "qxsvc";
    std::string text = "\nUsage examples:\n\t" + p +
                       " -h host -u user -p passwd -f cert_file [-r realm] [-L log_level] [-g] "
                       "[-U sign_in_url] [-y proxy] [-z proxy_port] [-s proxy_user] "
                       "[-a proxy_password] [-d proxy_domain]\n\t" +
                       p + " -v\n\t" + p + " -K\n";
    // The other pieces were each printed with puts(): a newline follows.
    text +=
        "\nSignin Options:\n\t-h, -host: \t\tVRX hostname or IP\n\t-u, -username: \t\tUsername\n"
        "\t-p, -password: \t\tUser Password\n\t-r, -realm: \t\tVRX signin realm\n"
        "\t-P, -Port: \t\tService Port\n\t-f, -certificate: \tVRX certificate\n"
        "\t-m, -md5hash: \t\tVRX certificate md5 hash\n\t-U, -Url: \t\tVRX realm Signin URL\n"
        "\t-x: \t\t\tRead the VRX host, session cookie and certificate hash from "
        "standard input\n";
    text +=
        "\nProxy Options:\n\t-y, -proxy: \t\tProxy server hostname or IP\n"
        "\t-z, -proxy-port: \tProxy server port number (80 when not given)\n"
        "\t-s, -proxy-user: \tProxy server username\n"
        "\t-a, -proxy-pass: \tProxy server password (asked for when -s is given without it)\n"
        "\t-d, -proxy-domain: \tProxy server domain\n";
    // These lines list the values 0 to 5 that -L takes, with 3 named as the default.
    text +=
        "\nLogging Options:\n\t-L, -log-level: \tLogging level\n"
        "\t\t 0 : Log Critical messages only\n"
        "\t\t 1 : Log Critital and Error messages\n"
        "\t\t 2 : Log Critital, Error and Warning messages\n"
        "\t\t 3 : Log Critital, Error, Warning and Info messages (default)\n"
        "\t\t 4 : Log All Verbose messages\n"
        "\t\t 5 : Log All messages\n";
    text +=
        "\nMiscellaneous Options:\n\t-v, -version: \t\tPrint version information and quit\n"
        "\t-g, -upload-log: \tZip and upload logs to host\n"
        "\t-K, -Kill: \t\tStop your own qxsvc services and Java user interface (root: every "
        "qxsvc)\n";
    // The last section already ends with a newline, so this one adds the trailing empty line.
    return text + "\n";
}

std::string versionText() {
    // __DATE__ and __TIME__ are fixed when this file is compiled, so the banner gives this file's
    // build time.
    return std::string("Corvane Quexa Server for Linux.\n") +
           "Version         : " + quexa::kVersion + "\n" +
           "Release Version : " + quexa::kRelease + "\n" +
           "Build Date/time : " + __DATE__ + " " + __TIME__ + " \n";
}

}  // namespace qxsvc
