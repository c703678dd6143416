/*
 * Wraps a Linux tun device for the test programs. create opens /dev/net/tun and attaches the
 * descriptor to an interface; configure and addRoute then set it up through ioctls on a throw-away
 * socket, and the event loop drives handleIo from then on. Packets read from the device go one by
 * one to the adapter's receiveFromTun, and each burst ends with one flushToCallback. sendToTun
 * writes each packet the tunnel hands back.
 */
#include "tests/kmp_rig/tun_device.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kmprig {

namespace {

std::string errnoText(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

void setAddr(sockaddr* sa, uint32_t hostOrder) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrder);
    memcpy(sa, &a, sizeof a);
}

// An ioctl on a throw-away datagram socket.
bool ifIoctl(unsigned long request, void* arg, const char* what, std::string* why) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *why = errnoText("socket");
        return false;
    }
    // The reason is taken from errno right after the ioctl, before close can run.
    const bool ok = ioctl(s, request, arg) == 0;
    if (!ok)
        *why = errnoText(what);
    close(s);
    return ok;
}

}  // namespace

TestTunDevice::~TestTunDevice() {
    if (m_fd >= 0) {
        m_handle.unregister();
        close(m_fd);
    }
}

TestTunDevice* TestTunDevice::create(const std::string& name, std::string* why) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = errnoText("/dev/net/tun");
        return nullptr;
    }
    ifreq ifr = {};
    // With IFF_NO_PI each read and write is a bare IP packet, with no packet information header in
    // front.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        *why = errnoText("TUNSETIFF");
        close(fd);
        return nullptr;
    }
    TestTunDevice* d = new TestTunDevice();
    d->m_fd = fd;
    // The name is read back from ifr because with an empty name the kernel chose one and stored it
    // there.
    d->m_name = ifr.ifr_name;
    d->m_index = static_cast<int>(if_nametoindex(ifr.ifr_name));
    d->m_handle.registerFd(fd);
    return d;
}

bool TestTunDevice::configure(uint32_t addr, int prefix, int mtu, std::string* why) {
    ifreq ifr = {};
    strncpy(ifr.ifr_name, m_name.c_str(), IFNAMSIZ - 1);
    setAddr(&ifr.ifr_addr, addr);
    if (!ifIoctl(SIOCSIFADDR, &ifr, "SIOCSIFADDR", why))
        return false;
    // Prefix 24 gives ~0u << 8 = 0xFFFFFF00; prefix 0 is handled apart because a shift by 32 bits
    // is undefined.
    setAddr(&ifr.ifr_netmask, prefix ? ~0u << (32 - prefix) : 0);
    if (!ifIoctl(SIOCSIFNETMASK, &ifr, "SIOCSIFNETMASK", why))
        return false;
    ifr.ifr_mtu = mtu;
    if (!ifIoctl(SIOCSIFMTU, &ifr, "SIOCSIFMTU", why))
        return false;
    // The flags are read first so that setting UP and RUNNING keeps the ones the interface already
    // has.
    if (!ifIoctl(SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS", why))
        return false;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ifIoctl(SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS", why);
}

bool TestTunDevice::addRoute(uint32_t dst, uint32_t mask, std::string* why) {
    rtentry rt = {};
    setAddr(&rt.rt_dst, dst & mask);
    setAddr(&rt.rt_genmask, mask);
    rt.rt_flags = RTF_UP;
    rt.rt_dev = const_cast<char*>(m_name.c_str());
    // A route that already exists counts as success, so a repeated call does not fail.
    return ifIoctl(SIOCADDRT, &rt, "SIOCADDRT", why) || errno == EEXIST;
}

bool TestTunDevice::sendToTun(TLVBuffer& packets) {
    const ssize_t n = write(m_fd, packets.data(), packets.size());
    if (n < 0)
        return false;
    ++m_written;
    return true;
}

bool TestTunDevice::handleIo(DsIoHandle*) {
    int n = 0;
    // The burst bound keeps one busy device from holding the loop; further packets wait for the
    // next readiness.
    for (; n < kBurst; ++n) {
        const ssize_t len = read(m_fd, m_buf, sizeof m_buf);
        if (len <= 0)
            break;
        ++m_read;
        TLVBuffer packet(m_buf, static_cast<unsigned>(len));
        receiveFromTun(packet);  // a lost packet is no reason to stop
    }
    // One flush per burst, and none when the first read found nothing.
    if (n)
        flushToCallback();
    return true;
}

}  // namespace kmprig
