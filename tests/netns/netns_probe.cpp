// Run by run_in_netns: shows that a program of this tree runs in the client
// namespace of the end-to-end rig, with the rig's variables set, and reaches
// the intranet's web server through the router and the gateway.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

static int fail(const char* what) {
    fprintf(stderr, "netns_probe: %s\n", what);
    return 1;
}

int main() {
    const char* intranet = getenv("QX_NETNS_INTRANET_ADDR");
    const char* gatewayPid = getenv("QX_NETNS_GATEWAY_PID");
    if (!intranet || !gatewayPid || atoi(gatewayPid) <= 0)
        return fail("QX_NETNS_* variables missing");
    if (if_nametoindex("c0") == 0)
        return fail("not in the client namespace (no c0)");
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    if (inet_pton(AF_INET, intranet, &addr.sin_addr) != 1 ||
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("cannot reach the intranet's web server");
    std::string request = "GET / HTTP/1.0\r\nHost: " + std::string(intranet) + "\r\n\r\n";
    if (write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return fail("write failed");
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    close(s);
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 || reply.find("quexa intranet") == std::string::npos)
        return fail("unexpected reply from the intranet");
    printf("netns_probe: client namespace reaches the intranet (gateway pid %s)\n", gatewayPid);
    return 0;
}
