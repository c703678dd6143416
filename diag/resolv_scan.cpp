/*
 * Pulls name-server address texts out of resolver configuration text, and vets one text as a
 * numeric address. extractNameServers splits at newlines and keeps the rest of each line that
 * starts with the 10-character prefix. nameServerAddress takes the first blank-delimited word of
 * such a text, and returns it only when inet_pton reads it as IPv4, or as IPv6 with an optional
 * checked scope.
 */
#include "diag/resolv_scan.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace qxdiag {

namespace {

constexpr std::string_view kNameServer = "nameserver";
constexpr char kBlanks[] = " \t\r\v\f";

bool isScopeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
}

bool isNumericAddress(const std::string& word) {
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, word.c_str(), buf) == 1) return true;
    size_t percent = word.find('%');
    if (percent == std::string::npos) return inet_pton(AF_INET6, word.c_str(), buf) == 1;
    // An interface scope: a name as the kernel allows it, or a number.
    std::string scope = word.substr(percent + 1);
    // The scope must be 1 to IFNAMSIZ - 1 characters long, must not start with '-', and may use
    // only letters, digits, '_', '.' and '-'. Only the part before '%' is given to inet_pton.
    if (scope.empty() || scope.size() >= IFNAMSIZ || scope[0] == '-') return false;
    for (char c : scope)
        if (!isScopeChar(c)) return false;
    return inet_pton(AF_INET6, word.substr(0, percent).c_str(), buf) == 1;
}

}  // namespace

std::vector<std::string> extractNameServers(std::string_view conf, size_t limit) {
    std::vector<std::string> texts;
    while (!conf.empty() && texts.size() < limit) {
        size_t end = conf.find('\n');
        std::string_view line = conf.substr(0, end);
        conf = end == std::string_view::npos ? std::string_view() : conf.substr(end + 1);
        if (line.substr(0, kNameServer.size()) != kNameServer) continue;
        std::string_view text = line.substr(kNameServer.size());
        texts.emplace_back(text.substr(0, kNameServerTextMax));
    }
    return texts;
}

std::optional<std::string> nameServerAddress(std::string_view text) {
    size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = text.find_first_of(kBlanks, start);
    std::string word(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (word.find('\0') != std::string::npos || !isNumericAddress(word)) return std::nullopt;
    return word;
}

}  // namespace qxdiag
