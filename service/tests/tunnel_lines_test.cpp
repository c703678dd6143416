// What the command-line client prints about its tunnel, from the control
// channel's events in the order they arrive: a table of event sequences and
// the lines each must give, and nothing more.
#include "service/tunnel_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/disconnect_reason.h"
#include "service/stop_signals.h"

namespace qxsvc {
namespace {

const char kUp[] = "The tunnel is up over TLS; its address is 10.200.0.2";
const char kLost[] =
    "The connection to the gateway was lost; it is being re-established for at "
    "most 60 s";
const char kDownOnRequest[] = "The tunnel is down: ended on request";
const char kOtherSettings[] = "The tunnel is down: the gateway sent other settings";
const char kOtherSettingsAtReconnect[] =
    "The tunnel is down: the gateway sent other settings when the connection came back";

// One event per word: "up" (109), "cfg" (configuration reply),
// "tls"/"esp" (statistics reply with that transport), "tls-r" (one that
// says reconnecting), "126", "stop" (a stop or sign-out asked for),
// "down:N" (110 with reason N), "ranout:N" (110 with reason N after a
// reconnect period that ran out). Returns every line printed, in order,
// with the client's kStoppedLine at the end when the state says that the
// stop came before the tunnel was up.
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
            state.askedToStop();
        else if (e.rfind("down:", 0) == 0)
            add(state.down(std::stoi(e.substr(5))));
        else if (e.rfind("ranout:", 0) == 0)
            add(state.down(std::stoi(e.substr(7)), true));
        else
            ADD_FAILURE() << "no such event " << e;
    }
    if (state.stoppedBeforeUp())
        printed.push_back(kStoppedLine);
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
        {"other settings on the running connection: no reconnect in the line",
         {"up", "cfg", "tls", "esp", "down:8"},
         {kUp, "The tunnel now runs over ESP", kOtherSettings}},
        {"other settings when the connection came back",
         {"up", "cfg", "tls", "126", "tls-r", "down:8"},
         {kUp, kLost, kOtherSettingsAtReconnect}},
        {"other settings on a connection that came back earlier",
         {"up", "cfg", "tls", "126", "up", "tls", "down:8"},
         {kUp, kLost, "The connection to the gateway is back; the tunnel runs over TLS",
          kOtherSettings}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.lines, play(r.events)) << r.what;
}

// Once a stop was asked for, nothing but the down line: no up, back, lost
// or transport line after it, and the stop line when the up line had not
// been printed before the stop.
TEST(TunnelLineState, NothingComesUpAfterAStop) {
    const std::string down3 = tunnelDownLine(kQxDisconnectSessionTimedOut);
    const Row rows[] = {
        {"a stop before the settings", {"stop", "down:0"}, {kStoppedLine}},
        {"a connect reply sent before the session saw the stop",
         {"stop", "up", "cfg", "tls", "down:0"}, {kStoppedLine}},
        {"a stop while the up line waits for its transport",
         {"up", "cfg", "stop", "esp", "down:0"}, {kStoppedLine}},
        {"the session's reply never came: no cut-short up line",
         {"up", "stop", "down:0"}, {kStoppedLine}},
        {"a failure after the stop, before the up line: still stopped",
         {"up", "stop", "down:6"}, {kStoppedLine}},
        {"a stop during a reconnect: no back line, the down line",
         {"up", "cfg", "tls", "126", "stop", "up", "tls", "down:0"},
         {kUp, kLost, kDownOnRequest}},
        {"a stop while the back line waits for its transport",
         {"up", "cfg", "tls", "126", "up", "stop", "tls", "down:0"},
         {kUp, kLost, kDownOnRequest}},
        {"a reconnect noticed after the stop: no lost line",
         {"up", "cfg", "tls", "stop", "126", "tls-r", "esp", "down:0"}, {kUp, kDownOnRequest}},
        {"a failure that came first keeps its reason",
         {"up", "cfg", "tls", "stop", "down:3"}, {kUp, down3}},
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
