/*
 * Configures IPv4 on an interface and deletes its network route through ioctls on a short-lived
 * AF_INET datagram socket. It turns IPv6 off through the interface's /proc setting and finds which
 * interface holds an address through getifaddrs. NetifInetAddr and NetifFillRoute only fill
 * request structures; NetifConfigure and NetifDeleteNetRoute send them. Before each request they
 * set *step to its name, so a false result names the failing request while errno still holds the
 * kernel's answer. No state is kept between calls.
 */
#include "session/netif.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "session/scoped_socket.h"

namespace {

// Each ioctl gets a freshly zeroed request, because SIOCGIFFLAGS fills fields in. The name is cut
// at IFNAMSIZ-1 bytes, so the zero from memset always ends it.
void nameRequest(struct ifreq* ifr, const char* ifname) {
    memset(ifr, 0, sizeof *ifr);
    strncpy(ifr->ifr_name, ifname, IFNAMSIZ - 1);
}

}  // namespace

void NetifInetAddr(struct sockaddr* sa, uint32_t addr) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(sa, &sin, sizeof sin);
}

void NetifFillRoute(struct rtentry* rt, char* dev, uint32_t dest, uint32_t mask,
                    uint32_t gateway, short rtMetric, const unsigned char* ifName) {
    memset(rt, 0, sizeof *rt);
    NetifInetAddr(&rt->rt_dst, dest & mask);
    NetifInetAddr(&rt->rt_gateway, gateway);
    NetifInetAddr(&rt->rt_genmask, mask);
    rt->rt_flags = RTF_UP;
    // An all-ones mask is a host route.
    if (mask == 0xffffffffu)
        rt->rt_flags |= RTF_HOST;
    if (gateway)
        rt->rt_flags |= RTF_GATEWAY;
    rt->rt_metric = rtMetric;
    if (ifName && ifName[0]) {
        memset(dev, 0, IFNAMSIZ + 1);
        // At most IFNAMSIZ-1 bytes are copied into the zeroed dev, so it stays NUL-terminated.
        // rt_dev points into the caller's buffer, which must live until the ioctl is done.
        memcpy(dev, ifName, strnlen(reinterpret_cast<const char*>(ifName), IFNAMSIZ - 1));
        rt->rt_dev = dev;
    }
}

bool NetifConfigure(const char* ifname, uint32_t addr, uint32_t mask, unsigned mtu,
                    const char** step) {
    *step = "socket";
    ScopedSocket s(AF_INET, SOCK_DGRAM, 0);
    if (s.fd() < 0)
        return false;
    struct ifreq ifr;

    nameRequest(&ifr, ifname);
    NetifInetAddr(&ifr.ifr_addr, addr);
    *step = "SIOCSIFADDR";
    if (ioctl(s.fd(), SIOCSIFADDR, &ifr) != 0)
        return false;

    nameRequest(&ifr, ifname);
    NetifInetAddr(&ifr.ifr_netmask, mask);
    *step = "SIOCSIFNETMASK";
    if (ioctl(s.fd(), SIOCSIFNETMASK, &ifr) != 0)
        return false;

    nameRequest(&ifr, ifname);
    ifr.ifr_mtu = static_cast<int>(mtu);
    *step = "SIOCSIFMTU";
    if (ioctl(s.fd(), SIOCSIFMTU, &ifr) != 0)
        return false;

    nameRequest(&ifr, ifname);
    *step = "SIOCGIFFLAGS";
    if (ioctl(s.fd(), SIOCGIFFLAGS, &ifr) != 0)
        return false;
    // The current flags are read first so that they are kept; only UP and RUNNING are added.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    *step = "SIOCSIFFLAGS";
    return ioctl(s.fd(), SIOCSIFFLAGS, &ifr) == 0;
}

bool NetifDeleteNetRoute(const char* ifname, uint32_t net, uint32_t mask, const char** step) {
    *step = "socket";
    ScopedSocket s(AF_INET, SOCK_DGRAM, 0);
    if (s.fd() < 0)
        return false;
    struct rtentry rt;
    char dev[IFNAMSIZ + 1];
    NetifFillRoute(&rt, dev, net, mask, 0, 0, reinterpret_cast<const unsigned char*>(ifname));
    *step = "SIOCDELRT";
    // ESRCH (no such route) counts as a route already deleted.
    return ioctl(s.fd(), SIOCDELRT, &rt) == 0 || errno == ESRCH;
}

bool NetifDisableIpv6(const char* ifname, const char** step) {
    const std::string path = std::string("/proc/sys/net/ipv6/conf/") + ifname + "/disable_ipv6";
    *step = "open disable_ipv6";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    *step = "write disable_ipv6";
    const bool ok = write(fd, "1\n", 2) == 2;
    // errno is saved across close() so that the caller sees write's error, not close's.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

bool NetifAddressOwner(uint32_t addr, const char* except, char* name, size_t size,
                       bool* listed) {
    struct ifaddrs* all = nullptr;
    *listed = getifaddrs(&all) == 0;
    if (!*listed)
        return false;
    bool found = false;
    // The walk stops at the first match. Entries without an address, non-IPv4 entries, unnamed
    // entries and the `except` interface are skipped.
    for (const struct ifaddrs* i = all; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name ||
            (except && strcmp(i->ifa_name, except) == 0))
            continue;
        struct sockaddr_in sin;
        memcpy(&sin, i->ifa_addr, sizeof sin);
        if (sin.sin_addr.s_addr != addr)
            continue;
        found = true;
        // snprintf cuts a long name to size-1 bytes and always terminates it.
        snprintf(name, size, "%s", i->ifa_name);
    }
    freeifaddrs(all);
    return found;
}
