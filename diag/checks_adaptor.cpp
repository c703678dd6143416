// The interface list and the route table.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "diag/checks.h"
#include "diag/host_tool.h"
#include "diag/report.h"
#include "foundation/text_escape.h"

namespace qxdiag {

namespace {

constexpr size_t kFirstRecords = 8;
// Far beyond any host's interface count; a list that would not fit is
// treated like memory running out.
constexpr size_t kMaxRecords = 1 << 16;

std::string addressText(const struct sockaddr& sa) {
    struct sockaddr_in sin;
    memcpy(&sin, &sa, sizeof sin);
    char text[INET_ADDRSTRLEN];
    if (sin.sin_family != AF_INET || !inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text))
        return "";
    return text;
}

// The kernel's list of interfaces with an IPv4 address (SIOCGIFCONF), one
// record per address. The buffer grows until the list fits in it with room
// to spare, so a full buffer never hides records.
bool readInterfaceList(int fd, std::vector<struct ifreq>* list) {
    for (size_t records = kFirstRecords;; records *= 2) {
        std::unique_ptr<struct ifreq[]> buf;
        if (records <= kMaxRecords) buf.reset(new (std::nothrow) struct ifreq[records]);
        if (!buf) {
            fputs("Out of memory.\n", stderr);
            return false;
        }
        struct ifconf ifc;
        memset(&ifc, 0, sizeof ifc);
        ifc.ifc_len = (int)(records * sizeof(struct ifreq));
        ifc.ifc_req = buf.get();
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            perror("ioctl SIOCFIFCONF");
            return false;
        }
        if ((size_t)ifc.ifc_len < records * sizeof(struct ifreq)) {
            list->assign(buf.get(), buf.get() + (size_t)ifc.ifc_len / sizeof(struct ifreq));
            return true;
        }
    }
}

// An ifreq naming the interface of `record`, for the per-interface ioctls.
struct ifreq requestFor(const struct ifreq& record) {
    struct ifreq req;
    memset(&req, 0, sizeof req);
    memcpy(req.ifr_name, record.ifr_name, IFNAMSIZ);
    return req;
}

void printInterface(int fd, const struct ifreq& record) {
    struct ifreq req = requestFor(record);
    if (ioctl(fd, SIOCGIFFLAGS, &req) < 0) return;
    short flags = req.ifr_flags;
    char name[IFNAMSIZ + 1];
    memcpy(name, record.ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = '\0';
    say("\n\t   Interface:   \t\t %s\n", DSEscaped(name).c_str());
    say("\t     IP Address:  \t\t %s\n", addressText(record.ifr_addr).c_str());

    req = requestFor(record);
    if (ioctl(fd, SIOCGIFNETMASK, &req) == 0) {
        std::string mask = addressText(req.ifr_netmask);
        if (mask != "255.255.255.255") say("\t     Netmask:     \t\t %s\n", mask.c_str());
    }
    if (flags & IFF_BROADCAST) {
        req = requestFor(record);
        if (ioctl(fd, SIOCGIFBRDADDR, &req) == 0) {
            std::string broadcast = addressText(req.ifr_broadaddr);
            if (broadcast != "0.0.0.0") say("\t     Broadcast:   \t\t %s\n", broadcast.c_str());
        }
    }
    req = requestFor(record);
    if (ioctl(fd, SIOCGIFMTU, &req) == 0) say("\t     MTU:         \t\t %u\n", (unsigned)req.ifr_mtu);
}

}  // namespace

int adaptorTest() {
    sayLine("\n       o  Zoruvovu Diagnostics  \t\t\t");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fputs("Cannot open socket.\n", stderr);
        return -1;
    }
    std::vector<struct ifreq> list;
    if (!readInterfaceList(fd, &list)) {
        close(fd);
        return -1;
    }
    for (const struct ifreq& record : list) printInterface(fd, record);
    close(fd);
    say("      o  Route Info \n");
    if (printRouteInfo() < 0) sayLine(" Failed to retrieve route results ");
    return 0;
}

int printRouteInfo() {
    static const char* const argv[] = {"/sbin/route", "-n", nullptr};
    // A table that could not be listed at all is a failure too.
    return runHostTool(argv, ToolOutput::kInherit) != 0 ? -1 : 0;
}

}  // namespace qxdiag
