// The programs' sign-in client, sign-out and proxy settings.
#include <string>

#include "foundation/log.h"
#include "signin/proxy_user.h"
#include "signin/qxcommon.h"

namespace {

constexpr const char kTag[] = "qxcommon";

}  // namespace

QX_DSClient::~QX_DSClient() = default;

bool QX_DSClient::onProxyAuth(DSStr& host, DSStr& port, DSStr& user, DSStr& password, int& err) {
    return qx_get_proxy_info(host, port, user, password, err);
}

// Host and pin are required; the cookie text and the proxy are optional.
int qx_signout(const char* host, const char* pin, const char* cookies, const char* proxyHost,
               int proxyPort, const char* proxyUser, const char* proxyPassword,
               const char* proxyDomain) {
    if (!pin || !host) return -1;
    std::string url = "https://" + std::string(host) + "/";
    QX_DSClient client(url.c_str(), 0, false);
    client.setCertHash(pin);
    if (cookies) client.setCookies(cookies);
    if (proxyHost) {
        // The domain is joined whenever it is non-null, even when empty, unlike qx_set_proxy,
        // which joins it only when it is non-empty.
        std::string user = signin::proxyUserText(proxyDomain, proxyUser);
        client.setProxy(proxyHost, proxyPort, user.c_str(), proxyPassword);
    }
    // Only the result of the request is checked; the client, built for this call alone, is
    // destroyed on return either way.
    if (!client.logoutVRXSession(nullptr, 0)) {
        DS_LOG(kTag, 30, "failed to logout from VRX");
        return -1;
    }
    return 0;
}

bool qx_set_proxy(QX_DSClient* client, const char* host, int port, const char* domain,
                  const char* user, const char* password) {
    if (!client || !host) return false;
    // An out-of-range port is only logged; the proxy is still set with it and true is returned.
    if (port < 1 || port > 65535)
        DS_LOG(kTag, 10, "proxy port %d is not a port: the proxy cannot be used", port);
    // Without a user the proxy is set with a null user, and any domain is ignored.
    if (!user) {
        DS_LOG(kTag, 30, "No user name !!!!! but going ahead and settign proxy");
        client->setProxy(host, port, nullptr, password);
    } else if (domain && *domain) {
        std::string joined = std::string(domain) + "\\" + user;
        client->setProxy(host, port, joined.c_str(), password);
        DS_LOG(kTag, 30, "Using proxy username %s", joined.c_str());
    } else {
        DS_LOG(kTag, 30, "No domain name. using only proxy username %s", user);
        client->setProxy(host, port, user, password);
    }
    return true;
}
