// NetlinkWatch: what the kernel announced about links, IPv4 addresses and
// IPv4 routes of the test's network namespace from its creation on, read
// from an rtnetlink socket subscribed to those groups. A change that lasts
// only a moment (a tun device made and closed again) shows here where a
// snapshot before and after would miss it.
//
// Contract: create it inside the namespace to watch (after the sandbox is
// entered); single thread; changes() reads what has arrived so far without
// waiting. The socket is closed with the object.
#pragma once

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "session/netlink_attrs.h"

namespace qxtest {

class NetlinkWatch {
public:
    NetlinkWatch() {
        m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~NetlinkWatch() {
        if (m_fd >= 0)
            close(m_fd);
    }
    NetlinkWatch(const NetlinkWatch&) = delete;
    NetlinkWatch& operator=(const NetlinkWatch&) = delete;

    bool ok() const { return m_fd >= 0; }

    // The new links, addresses and routes announced since the last call,
    // one line each: "link NAME", "addr A.B.C.D dev IFINDEX", "route
    // DST/LEN table T dev IFINDEX" (deletions are left out). "lost" when
    // the socket overflowed, so that nothing can pass unseen.
    std::vector<std::string> changes() {
        std::vector<std::string> out;
        unsigned char buf[16384];
        for (;;) {
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == ENOBUFS)
                    out.push_back("lost");
                if (errno == ENOBUFS || errno == EINTR)
                    continue;
                break;
            }
            describe(buf, static_cast<size_t>(n), &out);
        }
        return out;
    }

private:
    static void describe(const unsigned char* buf, size_t len, std::vector<std::string>* out) {
        for (size_t off = 0; len - off >= sizeof(nlmsghdr);) {
            nlmsghdr h;
            memcpy(&h, buf + off, sizeof h);
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off)
                break;
            const unsigned char* msg = buf + off;
            if (h.nlmsg_type == RTM_NEWLINK && h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                std::string name = "?";
                NetlinkForEachAttr(msg, NLMSG_LENGTH(sizeof(ifinfomsg)), h.nlmsg_len,
                                   [&](unsigned short type, const unsigned char* v, size_t n) {
                                       if (type == IFLA_IFNAME)
                                           name.assign(reinterpret_cast<const char*>(v),
                                                       strnlen(reinterpret_cast<const char*>(v), n));
                                   });
                out->push_back("link " + name);
            } else if (h.nlmsg_type == RTM_NEWADDR &&
                       h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
                ifaddrmsg ifa;
                memcpy(&ifa, NLMSG_DATA(msg), sizeof ifa);
                const std::string addr = address(msg, NLMSG_LENGTH(sizeof ifa), h.nlmsg_len,
                                                 IFA_LOCAL);
                out->push_back("addr " + addr + " dev " + std::to_string(ifa.ifa_index));
            } else if (h.nlmsg_type == RTM_NEWROUTE &&
                       h.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
                rtmsg rt;
                memcpy(&rt, NLMSG_DATA(msg), sizeof rt);
                int oif = 0;
                NetlinkForEachAttr(msg, NLMSG_LENGTH(sizeof rt), h.nlmsg_len,
                                   [&](unsigned short type, const unsigned char* v, size_t n) {
                                       if (type == RTA_OIF && n == sizeof oif)
                                           memcpy(&oif, v, n);
                                   });
                out->push_back("route " + address(msg, NLMSG_LENGTH(sizeof rt), h.nlmsg_len,
                                                  RTA_DST) +
                               "/" + std::to_string(rt.rtm_dst_len) + " table " +
                               std::to_string(rt.rtm_table) + " dev " + std::to_string(oif));
            }
            off += NLMSG_ALIGN(h.nlmsg_len);
            if (off > len)
                break;
        }
    }

    // The IPv4 address in the attribute `want` (or "0.0.0.0").
    static std::string address(const unsigned char* msg, size_t start, size_t end,
                               unsigned short want) {
        in_addr a{};
        NetlinkForEachAttr(msg, start, end,
                           [&](unsigned short type, const unsigned char* v, size_t n) {
                               if (type == want && n == sizeof a)
                                   memcpy(&a, v, n);
                           });
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
    }

    int m_fd = -1;
};

}  // namespace qxtest
