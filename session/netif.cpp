#include "session/netif.h"

#include <errno.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class InetSocket {
public:
    InetSocket() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~InetSocket() {
        if (m_fd >= 0) {
            int saved = errno;
            close(m_fd);
            errno = saved;
        }
    }
    InetSocket(const InetSocket&) = delete;
    InetSocket& operator=(const InetSocket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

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
    if (mask == 0xffffffffu)
        rt->rt_flags |= RTF_HOST;
    if (gateway)
        rt->rt_flags |= RTF_GATEWAY;
    rt->rt_metric = rtMetric;
    if (ifName && ifName[0]) {
        memset(dev, 0, IFNAMSIZ + 1);
        memcpy(dev, ifName, strnlen(reinterpret_cast<const char*>(ifName), IFNAMSIZ - 1));
        rt->rt_dev = dev;
    }
}

bool NetifConfigure(const char* ifname, uint32_t addr, uint32_t mask, unsigned mtu,
                    const char** step) {
    *step = "socket";
    InetSocket s;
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
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    *step = "SIOCSIFFLAGS";
    return ioctl(s.fd(), SIOCSIFFLAGS, &ifr) == 0;
}

bool NetifDeleteNetRoute(const char* ifname, uint32_t net, uint32_t mask, const char** step) {
    *step = "socket";
    InetSocket s;
    if (s.fd() < 0)
        return false;
    struct rtentry rt;
    char dev[IFNAMSIZ + 1];
    NetifFillRoute(&rt, dev, net, mask, 0, 0, reinterpret_cast<const unsigned char*>(ifname));
    *step = "SIOCDELRT";
    return ioctl(s.fd(), SIOCDELRT, &rt) == 0 || errno == ESRCH;
}
