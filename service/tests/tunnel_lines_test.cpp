// What the command-line client prints about its tunnel, from the control
// channel's events in the order they arrive: a table of event sequences and
// the lines each must give, and nothing more.
#include "service/tunnel_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/disconnect_reason.h"

namespace qxsvc {
namespace {

const char kUp[] = "The tunnel is up over TLS; its address is 10.200.0.2";
const char kLost[] =
    "The connection to the gateway was lost; it is being re-established for at "
    "most 60 s";
const char kDownOnRequest[] = "The tunnel is down: ended on request";

// One event per word: "up" (109), "cfg" (configuration reply),
// "tls"/"esp" (statistics reply with that transport), "tls-r" (one that
// says reconnecting), "126", "stop" (a sign-out asked for), "down:N" (110
// with reason N), "ranout:N" (110 with reason N after a reconnect period
// that ran out). Returns every line printed, in order.
std::vector<std::string> play(const std::vector<std::string>& events) {
    TunnelLineState state(60);
    std::vector<std::string> printed;
    auto add = [&](const TunnelLineState::Lines& lines) {
        printed.insert(printed.end(), lines.begin(), lines.end());
    };
    for (const std::string& e : events) {
        if (e == "up")
            state.connected();
        else if (e == "cfg")
            state.setAddress(dottedAddress(0x0ac80002));
        else if (e == "tls" || e == "esp")
            add(state.statistics(transportName(e == "tls" ? "SSL" : "ESP"), false));
        else if (e == "tls-r")
            add(state.statistics("TLS", true));
        else if (e == "126")
            add(state.reconnectStarted());
        else if (e == "stop")
            state.ending();
        else if (e.rfind("down:", 0) == 0)
            add(state.down(std::stoi(e.substr(5))));
        else if (e.rfind("ranout:", 0) == 0)
            add(state.down(std::stoi(e.substr(7)), true));
        else
            ADD_FAILURE() << "no such event " << e;
    }
    return printed;
}

struct Row {
    const char* what;
    std::vector<std::string> events;
    std::vector<std::string> lines;
};

TEST(TunnelLineState, EveryLineIsTrueWhenItIsPrinted) {
    const std::string down6 = tunnelDownLine(kQxDisconnectError);
    const Row rows[] = {
        {"up, ESP, back to TLS, signed out",
         {"up", "cfg", "tls", "tls", "esp", "esp", "tls", "stop", "down:0"},
         {kUp, "The tunnel now runs over ESP", "The tunnel now runs over TLS", kDownOnRequest}},
        {"a reply during the sign-out's teardown names no transport change",
         {"up", "cfg", "tls", "esp", "stop", "tls", "down:0"},
         {kUp, "The tunnel now runs over ESP", kDownOnRequest}},
        {"a lost connection that comes back: one line each, no second up line",
         {"up", "cfg", "tls", "esp", "126", "tls-r", "tls", "up", "tls", "esp", "stop", "down:0"},
         {kUp, "The tunnel now runs over ESP", kLost,
          "The connection to the gateway is back; the tunnel runs over TLS",
          "The tunnel now runs over ESP", kDownOnRequest}},
        {"a reply between the reconnect and its connect reply says nothing",
         {"up", "cfg", "esp", "126", "tls", "esp", "up", "esp"},
         {"The tunnel is up over ESP; its address is 10.200.0.2", kLost,
          "The connection to the gateway is back; the tunnel runs over ESP"}},
        {"one that does not come back",
         {"up", "cfg", "tls", "126", "tls-r", "down:6"},
         {kUp, kLost, down6}},
        {"one whose reconnect period ran out says so",
         {"up", "cfg", "tls", "126", "tls-r", "ranout:6"},
         {kUp, kLost,
          "The tunnel is down: the connection to the gateway was lost and could not be "
          "restored"}},
        {"one whose last attempt met another certificate names it",
         {"up", "cfg", "tls", "126", "ranout:9"},
         {kUp, kLost, "The tunnel is down: the gateway's certificate does not match the pin"}},
        {"a reply that says reconnecting stands for the notice, once",
         {"up", "cfg", "tls", "tls-r", "126", "tls-r", "down:6"},
         {kUp, kLost, down6}},
        {"the settings again without a reconnect print nothing",
         {"up", "cfg", "tls", "up", "tls", "esp"},
         {kUp, "The tunnel now runs over ESP"}},
        {"a line still waiting for its transport goes out without one",
         {"up", "cfg", "126", "up", "down:3"},
         {"The tunnel is up; its address is 10.200.0.2", kLost,
          "The connection to the gateway is back", tunnelDownLine(kQxDisconnectSessionTimedOut)}},
        {"nothing before the tunnel is up", {"tls", "126", "tls-r", "esp"}, {}},
        {"the up line during a sign-out's teardown still names the transport",
         {"up", "cfg", "stop", "esp", "down:0"},
         {"The tunnel is up over ESP; its address is 10.200.0.2", kDownOnRequest}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.lines, play(r.events)) << r.what;
}

TEST(TunnelLines, LostAndBack) {
    EXPECT_EQ(tunnelLostLine(60), kLost);
    EXPECT_EQ(tunnelBackLine("ESP"),
              "The connection to the gateway is back; the tunnel runs over ESP");
    EXPECT_EQ(tunnelBackLine(""), "The connection to the gateway is back");
}

}  // namespace
}  // namespace qxsvc
