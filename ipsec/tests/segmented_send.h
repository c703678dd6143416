// Sends datagrams as a peer with UDP segmentation does: one sendmsg whose
// iovecs hold equal-sized datagrams (the last may be shorter).
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

inline ssize_t sendSegmented(int fd, const sockaddr_in& to, iovec* iov, size_t count) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h = {};
    h.msg_name = const_cast<sockaddr_in*>(&to);
    h.msg_namelen = sizeof to;
    h.msg_iov = iov;
    h.msg_iovlen = count;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(iov[0].iov_len);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return sendmsg(fd, &h, 0);
}
