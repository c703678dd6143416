// The host's details: names, IP forwarding, the loopback test, the name
// servers and the default gateways.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "diag/checks.h"
#include "diag/host_tool.h"
#include "diag/report.h"
#include "diag/resolv_scan.h"
#include "diag/route_scan.h"
#include "foundation/text_escape.h"

namespace qxdiag {

namespace {

constexpr const char kForwardingPath[] = "/proc/sys/net/ipv4/ip_forward";
constexpr const char kResolvConfPath[] = "/etc/resolv.conf";
constexpr const char kRouteTablePath[] = "/proc/net/route";
constexpr size_t kResolvConfMax = 1 << 20;
constexpr size_t kNameServersPinged = 2;
constexpr int kConnectTimeoutMs = 3000;

// Prints one pinged address and the result. `address` is what is pinged:
// a checked numeric address, or nothing when the text is none (then the
// result is "Ping Failed" without a ping).
void reportPing(const std::string& shown, const std::optional<std::string>& address) {
    say("\n             %15s \t\t ", DSEscaped(shown).c_str());  // resolv.conf's text
    int r = 1;
    if (address) {
        const char* argv[] = {"/usr/bin/ping", "-c1", address->c_str(), nullptr};
        r = runHostTool(argv, ToolOutput::kDiscard);
    }
    // Only a ping that ran and got its answer passes.
    sayLine(r == 0 ? "Ping Passed" : "Ping Failed");
}

bool readBounded(FILE* f, size_t max, std::string* out) {
    char buf[4096];
    size_t n;
    while (out->size() < max && (n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    return !ferror(f);
}

void chomp(char* line, ssize_t* n) {
    if (*n > 0 && line[*n - 1] == '\n') line[--*n] = '\0';
}

// The listener of the loopback test. Its thread binds a port of the
// kernel's choosing on 127.0.0.1 and listens; the main thread joins it
// before it reads `port` or closes `socket`.
struct LoopbackServer {
    int socket = -1;
    uint16_t port = 0;  // 0 when the server could not listen
};

void* createserver(void* arg) {
    LoopbackServer* server = static_cast<LoopbackServer*>(arg);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("Error 1");
        return nullptr;
    }
    server->socket = fd;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        perror("Error 2");
        return nullptr;
    }
    socklen_t len = sizeof addr;
    if (listen(fd, 5) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        perror("Error 3");
        return nullptr;
    }
    // No accept: the kernel completes the connection by itself.
    server->port = ntohs(addr.sin_port);
    return nullptr;
}

// Connects the non-blocking socket `fd` to 127.0.0.1:port. 0, or -1 with
// errno set.
int connectLoopback(int fd, uint16_t port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    struct pollfd p = {fd, POLLOUT, 0};
    int n;
    do n = poll(&p, 1, kConnectTimeoutMs);
    while (n < 0 && errno == EINTR);
    if (n == 0) errno = ETIMEDOUT;
    if (n <= 0) return -1;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

void printName(int (*get)(char*, size_t)) {
    char name[256];
    if (get(name, sizeof name) == 0) {
        name[sizeof name - 1] = '\0';
        sayLine(DSEscaped(name).c_str());
    } else {
        sayLine("Retrieval Failure ");
    }
}

}  // namespace

int loopbackTest() {
    LoopbackServer server;
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, createserver, &server);
    if (rc != 0) {
        errno = rc;
        perror("Error \n");
        return -1;
    }
    // The thread ends once it listens (or failed to): joining it hands the
    // port over, so only our own listener can make the test pass.
    pthread_join(thread, nullptr);
    int result = -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("Error \n");
    } else if (server.port != 0) {
        result = connectLoopback(fd, server.port);
        if (result != 0) perror("Error\n");
    }
    if (fd >= 0) close(fd);
    if (server.socket >= 0) close(server.socket);
    return result;
}

int nameserverTest() {
    FILE* f = fopen(kResolvConfPath, "re");
    if (!f) return -1;
    std::string conf;
    bool ok = readBounded(f, kResolvConfMax, &conf);
    fclose(f);
    if (!ok) return -1;
    for (const std::string& text : extractNameServers(conf, kNameServersPinged))
        reportPing(text, nameServerAddress(text));
    return 0;
}

int gatewayPingTest() {
    FILE* f = fopen(kRouteTablePath, "re");
    if (!f) {
        perror("fopen");
        return kEndProgram;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, f);
    int result = -1;
    RouteTableReader reader;
    std::string missing;
    if (n < 0) {
        perror("1");
    } else {
        chomp(line, &n);
        if (!reader.header(std::string_view(line, (size_t)n), &missing)) {
            // No row can be read without every column: no ping at all.
            fprintf(stderr, "warning: %s does not contain required field %s\n",
                    kRouteTablePath, missing.c_str());
        } else {
            while ((n = getline(&line, &cap, f)) >= 0) {
                chomp(line, &n);
                std::string gateway = reader.row(std::string_view(line, (size_t)n));
                if (!gateway.empty()) reportPing(gateway, gateway);
            }
            result = 0;
        }
    }
    free(line);
    fclose(f);
    return result;
}

int hostDetails() {
    sayLine("\n       o  Host Details  \t\t\t");
    say("             Hostname \t\t\t ");
    printName(gethostname);
    say("             Domainname \t\t ");
    printName(getdomainname);

    say("             IP Routing Enabled \t ");
    FILE* f = fopen(kForwardingPath, "re");
    if (!f) {
        perror("fopen");
        sayLine(" Retrieval Failure ");
        return -1;
    }
    int first = fgetc(f);
    fclose(f);
    sayLine(first == '1' ? "Yes" : "No");

    sayNow("             IP Loopback test \t\t ");
    sayLine(loopbackTest() < 0 ? "Failed" : "Passed");

    say("             Nameserver Details \t");
    if (nameserverTest() < 0) sayLine("Failed");

    sayNow("             Gateway Ping Test \t\t\t ");
    return gatewayPingTest() == kEndProgram ? kEndProgram : 0;
}

}  // namespace qxdiag
