// DSProxyInfo: a proxy's address and credentials.
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "web/http_connection.h"

#define TAG "http_connection"

namespace {

char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

// Overwrites the bytes with OPENSSL_cleanse before freeing, so the secret does not linger in freed
// memory; null is ignored.
void wipeFree(char* s) {
    if (!s) return;
    OPENSSL_cleanse(s, strlen(s));
    free(s);
}

}  // namespace

DSProxyInfo::DSProxyInfo() : addr(), user(nullptr), password(nullptr), domain(nullptr) {}

DSProxyInfo::DSProxyInfo(const struct sockaddr* a, int length, const char* u, const char* p,
                         const char* d)
    : DSProxyInfo() {
    // A non-positive length, or one larger than the storage, is ignored and leaves the address
    // zeroed.
    if (a && length > 0 && length <= static_cast<int>(sizeof(addr)))
        memcpy(&addr, a, static_cast<size_t>(length));
    set_credentials(u, p, d);
}

DSProxyInfo::DSProxyInfo(unsigned int address, unsigned short port, const char* u,
                         const char* p, const char* d)
    : DSProxyInfo() {
    struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // Stored as given, so address must already be in network byte order; only port goes through
    // htons.
    in->sin_addr.s_addr = address;
    set_credentials(u, p, d);
}

DSProxyInfo::~DSProxyInfo() {
    free(user);
    wipeFree(password);
    free(domain);
}

void DSProxyInfo::set_credentials(const char* u, const char* p, const char* d) {
    char* newUser = nullptr;
    char* newDomain = nullptr;
    if (u) {
        const char* bs = strchr(u, '\\');
        // Splits at the first backslash when no domain is given or the name begins with the
        // domain. EX\alice gives domain EX and user alice; with domain OTHER the name stays whole
        // and is logged.
        bool split = bs && (!d || !*d || strncmp(u, d, strlen(d)) == 0);
        if (split) {
            newDomain = strndup(u, static_cast<size_t>(bs - u));
            newUser = strdup(bs + 1);
        } else {
            if (bs) DS_LOG(TAG, 20, "\\ in user name: %s, domain: %s", u, d ? d : "");
            newUser = strdup(u);
            newDomain = strdup(d ? d : "");
        }
    } else if (d) {
        DS_LOG(TAG, 20, "no user name but domain defined: %s", d);
        newDomain = strdup(d);
    } else {
        // With neither user nor domain, the domain becomes an empty string.
        newDomain = strdup("");
    }
    free(user);
    user = newUser;
    free(domain);
    domain = newDomain;
    // A null password keeps the current one, so changing only the user leaves it in place.
    if (p) {
        wipeFree(password);
        password = dupOrNull(p);
    }
}

const char* DSProxyInfo::get_username() const {
    // Empty text counts as absent, as in get_password and get_domain.
    if (user && *user) {
        DS_LOG(TAG, 30, "user name:%s.", user);
        return user;
    }
    DS_LOG(TAG, 30, "no user name");
    return nullptr;
}

const char* DSProxyInfo::get_password() const { return password && *password ? password : nullptr; }

const char* DSProxyInfo::get_domain() const { return domain && *domain ? domain : nullptr; }

bool DSProxyInfo::has_address() const {
    static const unsigned char kZero[16] = {};
    // Only IPv4 and IPv6 addresses can count; an all-zero address or any other family means none
    // is set.
    if (addr.ss_family == AF_INET) {
        const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(&addr);
        return in->sin_addr.s_addr != 0;
    }
    if (addr.ss_family == AF_INET6) {
        const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(&addr);
        return memcmp(&in6->sin6_addr, kZero, sizeof(kZero)) != 0;
    }
    return false;
}
