// qxgw: the test gateway of the end-to-end tests and benchmarks. It speaks
// TLS with a fresh certificate and the gateway's side of QXP (upgrade,
// framing, open, records), and runs the tunnel on the newest accepted
// service-4 open: key management from the gateway roles with the
// configuration of a file, ESP over UDP, and its own tun device towards
// the intranet.
//
//   qxgw --config FILE --tun-addr ADDR/PREFIX [--tun NAME] [--esp-addr ADDR]
//        [--rekey-every S] [--listen ADDR[:PORT]] [--dsid VALUE] [--gzip]
//        [--version N] [--log-level N] [--may-change-firewall]
//   qxgw --service echo [--listen ...] [--dsid ...] [--gzip] ...
//
// --listen defaults to 0.0.0.0:443 (the client's fixed port; the gateway
// runs inside its own network namespace); --esp-addr to the listening
// address. --config takes the file format of config_file.h. It prints
// "PORT <n>", "PIN <sha-256 of the certificate>", "MD5 <md5>", "TUN <name>"
// and "READY". Commands, one a line on standard input (the gateway ends
// when its input closes), each answered with one line, "OK <command>",
// "ERR <why>" or, for stats, one JSON line:
//   drop               abort the tunnel's connection (TCP reset)
//   close C            a close record with code C (8: the session timed out)
//   upgrade-status S   later upgrades are answered with S (302: "Found")
//   open-status S      later opens are answered with S ("hold": never)
//   hold-config on|off later tunnels send their 301 only on send-config
//   send-config        the current tunnel sends its 301 now
//   send-config again  the current tunnel sends a 301 even when it sent one
//                      (the settings of "config" on the running connection)
//   config-delay MS    later tunnels send their 301 MS ms after their open
//                      was accepted (0: at once); hold-config goes first
//   gzip on|off        later upgrades compress or not
//   rekey              a key exchange (302) on the tunnel
//   esp off|on         drop or pass ESP both ways with iptables rules (only
//                      with --may-change-firewall: the gateway's own
//                      namespace)
//   config FILE        later tunnels get this configuration
//   certificate new    later connections get a fresh certificate; answered
//                      "OK certificate <its sha-256 pin>"
//   stats              what happened, as JSON
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dsio.h"
#include "foundation/log.h"
#include "tests/kmp_rig/cidr_text.h"
#include "tests/kmp_rig/tun_device.h"
#include "tests/kmp_rig/program_log.h"
#include "tests/support/program_io.h"
#include "tests/tunnel_gateway/config_file.h"
#include "tests/tunnel_gateway/gateway.h"
#include "tests/tunnel_gateway/qxp_server.h"

namespace qxgw {
namespace {

int usage() {
    fprintf(stderr, "usage: qxgw --config FILE --tun-addr ADDR/PREFIX [--tun NAME] "
                    "[--esp-addr ADDR] [--rekey-every S] [--listen ADDR[:PORT]] [--dsid VALUE] "
                    "[--gzip] [--version N] [--log-level N] [--may-change-firewall]\n"
                    "       qxgw --service echo [--listen ADDR[:PORT]] [--dsid VALUE] ...\n");
    return 2;
}

}  // namespace
}  // namespace qxgw

int main(int argc, char** argv) {
    using namespace qxgw;
    std::string listen = "0.0.0.0:443", dsid, service = "tunnel", configPath, tunName = "gw0",
                tunAddr, espAddr;
    bool gzip = false;
    int version = 3, logLevel = 20, rekeyEvery = 0;
    GatewaySettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--gzip")
            gzip = true;
        else if (a == "--may-change-firewall")
            settings.mayChangeFirewall = true;
        else if (!hasValue)
            return usage();
        else if (a == "--listen")
            listen = argv[++i];
        else if (a == "--dsid")
            dsid = argv[++i];
        else if (a == "--version")
            version = atoi(argv[++i]);
        else if (a == "--service")
            service = argv[++i];
        else if (a == "--log-level")
            logLevel = atoi(argv[++i]);
        else if (a == "--config")
            configPath = argv[++i];
        else if (a == "--tun")
            tunName = argv[++i];
        else if (a == "--tun-addr")
            tunAddr = argv[++i];
        else if (a == "--esp-addr")
            espAddr = argv[++i];
        else if (a == "--rekey-every")
            rekeyEvery = atoi(argv[++i]);
        else
            return usage();
    }
    settings.echo = service == "echo";
    settings.rekeyEvery = rekeyEvery;
    sockaddr_in addr;
    uint32_t tunIp = 0;
    int tunPrefix = 0;
    if ((service != "echo" && service != "tunnel") || !qxprog::parseEndpoint(listen, 443, &addr) ||
        (!settings.echo && (configPath.empty() || !kmprig::parseCidr(tunAddr, &tunIp, &tunPrefix))))
        return usage();
    settings.espAddr = addr;
    if (!espAddr.empty() && !qxprog::parseEndpoint(espAddr, 0, &settings.espAddr))
        return usage();

    signal(SIGPIPE, SIG_IGN);
    kmprig::openProgramLog("qxgw", logLevel);
    {
        DsIoDispatcher loop;
        std::string why;
        std::unique_ptr<kmprig::TestTunDevice> tun;
        if (!settings.echo) {
            if (!LoadGatewayConfig(configPath, &settings.config, &why)) {
                fprintf(stderr, "qxgw: %s\n", why.c_str());
                return 1;
            }
            tun.reset(kmprig::TestTunDevice::create(tunName, &why));
            if (!tun || !tun->configure(tunIp, tunPrefix, 1400, &why)) {
                fprintf(stderr, "qxgw: tun device: %s\n", why.c_str());
                return 1;
            }
            settings.tun = tun.get();
        }
        ServerIdentity identity;
        uint16_t port = 0;
        const int fd = identity.create(&why) ? qxprog::listenTcp(addr, &port, &why) : -1;
        if (fd < 0) {
            fprintf(stderr, "qxgw: %s\n", why.c_str());
            return 1;
        }
        Gateway gateway(fd, identity.ctx, settings);
        gateway.policy.dsid = dsid;
        gateway.policy.gzip = gzip;
        gateway.policy.version = version;
        printf("PORT %u\nPIN %s\nMD5 %s\n", port, identity.sha256Pin.c_str(),
               identity.md5Pin.c_str());
        if (tun)
            printf("TUN %s\n", tun->name().c_str());
        printf("READY\n");
        fflush(stdout);
        bool done = false;
        qxprog::LineInput input(0, [&](const std::string& line, bool eof) {
            if (eof) {
                done = true;
                return;
            }
            printf("%s\n", gateway.command(line).c_str());
            fflush(stdout);
        });
        while (!done && loop.dispatchEvent()) {
        }
    }
    DSLogSetDefault(nullptr);
    return 0;
}
