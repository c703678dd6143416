// The controller's entry in a private network namespace and /etc: the
// sign-in test gateway on 127.0.0.1:443 (as "gw.test"), and a stand-in
// service program (fake_qxsvc, set-uid root in a private directory) that
// runs the control-channel stub on port 4242. The entry runs as the Java
// side would call it; sign-out and the other commands come from other
// threads. Each test runs as pid 1 of a pid namespace of its own with its
// own /proc, so the entry finds only the services the test started (never
// those of tests running beside it), and whatever the test started ends
// with it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "controller/guistate.h"
#include "controller/jni_args.h"
#include "controller/qxapp.h"
#include "controller/service_process.h"
#include "controller/session_values.h"
#include "controller/qxui.h"
#include "controller/tests/qxapp_rig.h"
#include "signin/qxcommon.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/openssl_pin.h"
#include "tests/support/sandbox_shell.h"
#include "web/tests/peer_process.h"

namespace {

using namespace qxapptest;

class Qxapp : public QxappRig {
protected:
    void prepareMore() override {
        qxuiClearStopRequest();
        qxgui_reset_reported_state();
        qxgui_update_connection_status(0, 0);
        qxsessionStore(QxSessionValues());
        svc_pid = 0;
    }
    void finishMore() override {
        if (svc_pid.load() > 0) {
            qxtest::killChild(svc_pid.load(), "the service stand-in");
            svc_pid = 0;
        }
    }

    int runMain(const std::vector<std::string>& args, const std::string& argv0 = "") {
        QxuiArgv v;
        v.push(argv0.empty() ? program() : argv0);
        for (const std::string& a : args) v.push(a);
        return qxapp::main(static_cast<int>(v.size()), v.argv());
    }

    // What `args` make the entry print on standard output and error.
    struct Printed {
        std::string out, err;
    };
    Printed printedBy(const std::vector<std::string>& args) {
        fflush(stdout);
        fflush(stderr);
        const std::string outPath = scratch + "/printed.out", errPath = scratch + "/printed.err";
        const int savedOut = dup(1), savedErr = dup(2);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_TRUE(savedOut >= 0 && savedErr >= 0 && out >= 0 && err >= 0);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        runMain(args);
        fflush(stdout);
        fflush(stderr);
        dup2(savedOut, 1);
        dup2(savedErr, 2);
        close(savedOut);
        close(savedErr);
        return {readFile(outPath), readFile(errPath)};
    }

    static void expectState(int state, int reason) {
        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(info.tunnelState, state);
        EXPECT_EQ(info.disconnectReason, reason);
    }

};

TEST_F(Qxapp, SignsInStartsTheServiceAndRunsTheSession) {
    isolated([&] {
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        // The user's scripts: each leaves a mark when it runs.
        for (const char* which : {"up", "down"}) {
            std::string script = scratch + "/" + which + ".sh";
            ASSERT_NO_FATAL_FAILURE(replaceFile(
                script, std::string("#!/bin/sh\necho ran >>") + scratch + "/" + which + ".mark\n"));
        }
        std::vector<std::string> args = signIn(gw);
        for (const std::string& a :
             std::vector<std::string>{"-n", scratch + "/up.sh", "-t", scratch + "/down.sh"})
            args.push_back(a);
        EXPECT_EQ(runMain(args), 0);
        EXPECT_EQ(readFile(scratch + "/up.mark"), "ran\n") << "the connect script, once";
        EXPECT_EQ(readFile(scratch + "/down.mark"), "ran\n") << "the disconnect script, once";
        std::string logDir = qxtest::sandboxHome(scratch, 0) + "/.corvane_networks/quexa/";
        EXPECT_NE(access((logDir + "start").c_str(), F_OK), 0) << "the copies are gone";
        EXPECT_NE(access((logDir + "end").c_str(), F_OK), 0);
        // The stub ended the session with reason 0x0105.
        expectState(kGuiStateDisconnected, 5);
        EXPECT_TRUE(sawLogin(gw));

        std::string out = stubOutput();
        EXPECT_NE(out.find("STARTED"), std::string::npos) << out;
        EXPECT_NE(out.find(" 0 0 0\n"), std::string::npos) << "root's service, started by root";
        EXPECT_NE(out.find("ATTR 203 1 gw.test\n"), std::string::npos) << out;
        EXPECT_NE(out.find("ATTR 203 2 DSID="), std::string::npos) << out;
        EXPECT_NE(out.find("ATTR 203 10 " + gw.md5() + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("ATTR 0 0 i32:30\n"), std::string::npos) << "the service's level";

        QxSessionValues v = qxsessionLoad();
        ASSERT_TRUE(v.cookies && v.hostIp && v.certHash);
        EXPECT_NE(v.cookies->find("DSID="), std::string::npos);
        EXPECT_EQ(*v.hostIp, "127.0.0.1");
        EXPECT_EQ(*v.certHash, gw.md5());

        // The service ended with its session and was reaped.
        EXPECT_TRUE(waitFor([&] { return stubOutput().find("STUB ENDED") != std::string::npos; }));

        // A late sign-out still signs the last session out.
        EXPECT_EQ(qxui_signout_gateway(), 0);
        std::vector<Recorded> reqs = gw.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().path, "/tovo-na/auth/logout.cgi");
        EXPECT_NE(reqs.back().cookie("DSID"), "<none>");
        EXPECT_NE(v.cookies->find(reqs.back().cookie("DSID")), std::string::npos);

        // No secret in the controller's log.
        std::string log = readFile(qxtest::sandboxHome(scratch, 0) +
                                   "/.corvane_networks/quexa/qxui.log");
        EXPECT_NE(log.find("pid of qxsvc = 0"), std::string::npos) << log;
        EXPECT_EQ(log.find("s3cret"), std::string::npos);
        EXPECT_EQ(log.find(reqs.back().cookie("DSID")), std::string::npos);
    });
}

TEST_F(Qxapp, ACertificateFileIsPinnedByTheSha256OfItsDerForm) {
    isolated([&] {
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::string pem = gw.certificateDer();
        pem.replace(pem.size() - 3, 3, "pem");
        const std::string pin = qxtest::opensslPin(pem, "sha256");
        ASSERT_EQ(pin.size(), 64u);
        ASSERT_EQ(pin, gw.sha256());
        std::vector<std::string> args = signIn(gw);
        args[args.size() - 2] = "-f";
        args.back() = pem;
        EXPECT_EQ(runMain(args), 0);
        EXPECT_TRUE(sawLogin(gw));
        std::string out = stubOutput();
        EXPECT_NE(out.find("ATTR 203 10 " + pin + "\n"), std::string::npos) << out;
        QxSessionValues v = qxsessionLoad();
        ASSERT_TRUE(v.certHash);
        EXPECT_EQ(*v.certHash, pin);
        // A healthy session with a certificate file reports no weak pin.
        std::string log = readFile(qxtest::sandboxHome(scratch, 0) +
                                   "/.corvane_networks/quexa/qxui.log");
        EXPECT_NE(log.find("pid of qxsvc = 0"), std::string::npos) << log;
        EXPECT_EQ(log.find("Cert hash is not SHA256"), std::string::npos) << log;
    });
}

TEST_F(Qxapp, EachStartFailureIsAStateAndAResultNeverAnExit) {
    isolated([&] {
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        PeerProcess squid;
        ASSERT_TRUE(squid.start({"proxy/proxies.py", "squid", "--basic", "pu:ppw"}));
        std::string squidPort = std::to_string(squid.port());
        struct Row {
            const char* what;
            std::vector<std::string> args;
            int result;
            bool reachesGateway;
        } const rows[] = {
            {"wrong password", signIn(gw, "wrong"), kQxuiErrCredentials, true},
            {"wrong pin", {"-h", "gw.test", "-u", "alice", "-p", "s3cret", "-m", std::string(32, '0')},
             kQxuiErrGateway, false},
            {"no pin", {"-h", "gw.test", "-u", "alice", "-p", "s3cret"}, kQxuiErrUsage, false},
            {"unreadable certificate",
             {"-h", "gw.test", "-u", "alice", "-p", "s3cret", "-f", scratch + "/missing.der"},
             kQxuiErrUsage, false},
            {"unresolvable host",
             {"-h", "nowhere.invalid", "-u", "alice", "-p", "s3cret", "-m", gw.md5()},
             kQxuiErrResolve, false},
            {"bad option", {"-q"}, kQxuiErrUsage, false},
            {"bad proxy port", {"-h", "gw.test", "-c", "DSID=1", "-m", gw.md5(), "-z", "70000"},
             kQxuiErrUsage, false},
            {"no password at the end of input", {"-h", "gw.test", "-u", "alice", "-m", gw.md5()},
             kQxuiErrUsage, false},
            {"cookie over 64 KiB",
             {"-h", "gw.test", "-c", "DSID=" + std::string(64 * 1024, 'a'), "-m", gw.md5()},
             kQxuiErrUsage, false},
            {"proxy credentials needed",
             {"-h", "gw.test", "-u", "alice", "-p", "s3cret", "-m", gw.md5(), "-y", "127.0.0.1",
              "-z", squidPort},
             kQxuiErrProxy, false},
        };
        for (const Row& r : rows) {
            size_t before = gw.requests().size();
            qxgui_update_connection_status(0, 0);
            EXPECT_EQ(runMain(r.args), r.result) << r.what;
            expectState(kGuiStateError, r.result);
            EXPECT_EQ(gw.requests().size() > before, r.reachesGateway) << r.what;
        }
        EXPECT_FALSE(serviceStarted()) << "no service for a failed start";
        EXPECT_EQ(svc_pid.load(), 0);
    });
}

// What the library prints from outside, the host it was given, a
// certificate file's path, an option's word, is escaped: none of their
// terminal sequences or line ends reaches the JVM's output or error.
TEST_F(Qxapp, OutsideTextInWhatItPrintsIsEscaped) {
    isolated([&] {
        const std::string odd = scratch + "/\x1b]0;t\x07\xc2\x9b.der";
        replaceFile(odd, "not a certificate");
        const std::string pin(32, '0');
        struct Row {
            const char* what;
            std::vector<std::string> args;
            std::string out, err;  // found in standard output and error
        } const rows[] = {
            {"a host that does not resolve",
             {"-h", "gw\x1b]0;t\x07\r\n.invalid", "-u", "alice", "-p", "s3cret", "-m", pin},
             "Error unable to resolve host gw\\x1b]0;t\\x07\\x0d\\x0a.invalid\n", ""},
            {"a certificate file that is none",
             {"-h", "gw.test", "-u", "alice", "-p", "s3cret", "-f", odd},
             "", scratch + "/\\x1b]0;t\\x07\\xc2\\x9b.der: not a certificate in PEM or DER form\n"},
            {"an unknown option", {"--\x1b[2J\x9b"}, "", "unrecognized option '--\\x1b[2J\\x9b'\n"},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            const Printed p = printedBy(r.args);
            for (unsigned char b : p.out + p.err)
                EXPECT_TRUE((b >= 0x20 && b < 0x7f) || b == '\n' || b == '\t')
                    << "raw byte " << (int)b << " in:\n" << p.out << p.err;
            EXPECT_NE(p.out.find(r.out), std::string::npos) << p.out;
            EXPECT_NE(p.err.find(r.err), std::string::npos) << p.err;
        }
    });
}

// A sign-out while the gateway holds the login's answer (for 30 s) ends
// the sign-in at once, with or without the gateway's sign-out: the entry
// returns as after any sign-out before the session began. The session the
// gateway made never reached the controller, so nothing is signed out.
TEST_F(Qxapp, ASignOutEndsTheSignInAtOnce) {
    constexpr double kStallSeconds = 30;
    isolated([&] {
        for (bool gatewayToo : {true, false}) {
            SigninGateway gw("plain", {"stall=30"}, "127.0.0.1", 443);
            ASSERT_TRUE(gw.started());
            std::chrono::steady_clock::time_point signedOut;
            std::thread signOut([&] {
                ASSERT_TRUE(waitFor([&] { return sawLogin(gw); })) << "no login came";
                signedOut = std::chrono::steady_clock::now();
                EXPECT_TRUE(qxui_begin_signout(gatewayToo));
            });
            EXPECT_EQ(runMain(signIn(gw)), 0);
            signOut.join();
            // At once, not when the gateway answers: the limit lies half
            // way.
            EXPECT_LT(secondsSince(signedOut), kStallSeconds / 2) << gatewayToo;
            expectState(kGuiStateDisconnected, -1);
            EXPECT_FALSE(serviceStarted()) << "no service after the user signed out";
            EXPECT_EQ(requestsTo(gw, "/tovo-na/auth/logout.cgi"), 0);
        }
    });
}

// A start that cannot use a password does not wait for one on a standard
// input that stays open and says nothing more, as a Java UI's may: one
// with a cookie, and one whose parameter block has no cookie (it has no
// user to sign in with either).
TEST_F(Qxapp, AStartThatNeedsNoPasswordWaitsForNoneOnAnOpenInput) {
    isolated([&] {
        const std::string pin(32, '0');
        struct Row {
            const char* what;
            std::vector<std::string> args;
            std::string input;  // written first; the input then stays open
            int result;
            int state;
        } const rows[] = {
            // Twelve lines without a cookie: the block has failed.
            {"a parameter block without its cookie", {"-x"},
             "vrxhost\ngw.test\ncert_md5\n" + pin + "\nx\nx\nx\nx\nx\nx\nx\nx\n",
             kQxuiErrUsage, kGuiStateError},
            {"a cookie", {"-h", "gw.test", "-c", "DSID=abc", "-m", pin}, "", 0,
             kGuiStateDisconnected},
        };
        for (const Row& r : rows) {
            int in[2];
            ASSERT_EQ(pipe(in), 0);
            ASSERT_EQ(dup2(in[0], 0), 0);
            close(in[0]);
            ASSERT_EQ(write(in[1], r.input.data(), r.input.size()),
                      static_cast<ssize_t>(r.input.size()));
            std::atomic<int> result{1};
            std::thread runner([&] { result = runMain(r.args); });
            // The whole session with the stub takes a few seconds.
            bool ended = waitFor([&] { return result.load() != 1; },
                                 10 + qxtest::kLoadMarginSeconds);
            if (!ended) {
                close(in[1]);  // the prompt ends at the end of input
                in[1] = -1;
            }
            runner.join();
            EXPECT_TRUE(ended) << r.what << ": the entry waited for a password it cannot use";
            EXPECT_EQ(result.load(), r.result) << r.what;
            EXPECT_EQ(qxguiSnapshotInfo().tunnelState, r.state) << r.what;
            EXPECT_EQ(serviceStarted(), r.result == 0) << r.what;
            if (in[1] >= 0) close(in[1]);
        }
    });
}

// The password read from standard input is the whole line or nothing: one
// past the prompt's limit is refused with a line on standard error (the
// start fails as without a password) and never sent cut short; the next
// start reads the next line.
TEST_F(Qxapp, APasswordLinePastTheLimitIsRefusedNotCut) {
    isolated([&] {
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(dup2(in[0], 0), 0);
        close(in[0]);
        const std::string longest(kMaxPromptedPasswordBytes, 'a');
        const std::string input = longest + "b\n" + longest + "\n";
        ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(in[1]);
        const std::vector<std::string> noPassword = {"-h", "gw.test", "-u", "alice", "-m",
                                                     gw.md5()};
        testing::internal::CaptureStderr();
        EXPECT_EQ(runMain(noPassword), kQxuiErrUsage);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("qxapp> The password is longer than 1024 bytes, the most a line of "
                           "the prompt or of standard input may hold; it was not used\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(requestsTo(gw, kLogin), 0);
        // The longest line goes whole (and is the wrong password here).
        EXPECT_EQ(runMain(noPassword), kQxuiErrCredentials);
        std::string sent;
        for (const Recorded& r : gw.requests())
            if (r.path == kLogin) sent = r.field("password");
        EXPECT_EQ(sent, longest);
        // At the end of the input: no password, and a line that says so.
        testing::internal::CaptureStderr();
        EXPECT_EQ(runMain(noPassword), kQxuiErrUsage);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "qxapp> No password: the input ended before a line came\n"),
                  std::string::npos);
    });
}

// Without a password the entry asks for one on standard input, which a
// Java side may keep open with nothing on it. A sign-out ends that wait at
// once, with or without the gateway's sign-out: the entry returns as after
// a sign-out during the sign-in, and the sign-out returns what it returns
// then (0), signing out neither a session of its own (none was made) nor
// the one before. The prompt takes nothing but its line: the next start
// reads its password from the same input.
TEST_F(Qxapp, ASignOutEndsThePasswordPrompt) {
    isolated([&] {
        setStubArgs({"--ticks", "1", "--reason", "0x0105"});  // a short session
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(dup2(in[0], 0), 0);
        close(in[0]);
        // The prompt shows on standard output: where this test sees it.
        fflush(stdout);
        int savedOut = dup(1);
        ASSERT_EQ(dup2(out[1], 1), 1);
        close(out[1]);
        auto promptShown = [&] {
            std::string shown;
            return waitFor([&] {
                char buf[64];
                struct pollfd p = {out[0], POLLIN, 0};
                if (poll(&p, 1, 0) > 0) {
                    ssize_t n = read(out[0], buf, sizeof buf);
                    if (n > 0) shown.append(buf, static_cast<size_t>(n));
                }
                return shown.find("Password: ") != std::string::npos;
            });
        };
        const std::vector<std::string> noPassword = {"-h", "gw.test", "-u", "alice", "-m",
                                                     gw.md5()};
        // A session first: its values stay for a late sign-out.
        ASSERT_EQ(write(in[1], "s3cret\n", 7), 7);
        EXPECT_EQ(runMain(noPassword), 0);
        EXPECT_TRUE(promptShown());
        expectState(kGuiStateDisconnected, 5);
        ASSERT_TRUE(waitFor([&] { return stubOutput().find("STUB ENDED") != std::string::npos; }));
        const std::string stubBefore = stubOutput();
        for (bool gatewayToo : {true, false}) {
            SCOPED_TRACE(gatewayToo ? "with the gateway" : "without the gateway");
            std::atomic<int> result{1};
            std::thread runner([&] { result = runMain(noPassword); });
            EXPECT_TRUE(promptShown());
            auto asked = std::chrono::steady_clock::now();
            // As the Java side's sign-out: one during the sign-in (the
            // gateway's sign-out is then the entry's, and returns 0), taken
            // before the stop ends the prompt and with it the sign-in.
            EXPECT_TRUE(qxui_begin_signout(gatewayToo));
            // Nothing but the sign-out ends the prompt: a wait it did not
            // end runs into this one, half of which tells "at once" apart.
            constexpr double kPromptEndSeconds = 30;
            bool ended = waitFor([&] { return result.load() != 1; }, kPromptEndSeconds);
            EXPECT_TRUE(ended) << "the sign-out did not end the prompt";
            EXPECT_LT(secondsSince(asked), kPromptEndSeconds / 2);
            if (!ended) {
                EXPECT_EQ(write(in[1], "\n", 1), 1);  // a line lets it end
            }
            runner.join();
            EXPECT_EQ(result.load(), 0);
            expectState(kGuiStateDisconnected, -1);
        }
        EXPECT_EQ(requestsTo(gw, kLogin), 1) << "no sign-in after the sign-outs";
        EXPECT_EQ(requestsTo(gw, "/tovo-na/auth/logout.cgi"), 0)
            << "nothing signed out: no session of the prompt's, nor the one before";
        EXPECT_EQ(stubOutput(), stubBefore) << "no service started nor reached";

        // The next line is read from where the prompts left the input.
        ASSERT_EQ(write(in[1], "wrong\n", 6), 6);
        EXPECT_EQ(runMain(noPassword), kQxuiErrCredentials);
        EXPECT_EQ(requestsTo(gw, kLogin), 2);

        fflush(stdout);
        dup2(savedOut, 1);
        close(savedOut);
        close(out[0]);
        close(in[1]);
    });
}

// While a new start signs in, the getters show nothing of the session
// before it: no state that says it ended, no counters, no address.
TEST_F(Qxapp, ANewStartShowsNothingOfTheLastSessionUntilItReports) {
    isolated([&] {
        {
            SigninGateway gw("plain", {}, "127.0.0.1", 443);
            ASSERT_TRUE(gw.started());
            EXPECT_EQ(runMain(signIn(gw)), 0);
        }
        expectState(kGuiStateDisconnected, 5);
        EXPECT_EQ(qxguiSnapshotInfo().bytesRx, 100) << "the statistics of the session";
        EXPECT_STREQ(qxguiSnapshotCfg().ipAddr, "10.11.12.13");

        SigninGateway gw("plain", {"stall=1.5"}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::atomic<int> result{1};
        std::thread runner([&] { result = runMain(signIn(gw)); });
        EXPECT_TRUE(waitFor([&] { return sawLogin(gw); }));
        GuiInfo info = qxguiSnapshotInfo();
        EXPECT_EQ(info.tunnelState, 0);
        EXPECT_EQ(info.disconnectReason, 0);
        EXPECT_EQ(info.bytesRx, 0);
        EXPECT_EQ(info.tunnelStatus, 0);
        EXPECT_STREQ(info.encrType, "");
        EXPECT_STREQ(qxguiSnapshotCfg().ipAddr, "");
        qxuiRequestStop();
        runner.join();
        EXPECT_EQ(result.load(), 0);
        expectState(kGuiStateDisconnected, -1);
    });
}

TEST_F(Qxapp, ASecondEntryWhileOneRunsReturnsAtOnce) {
    isolated([&] {
        SigninGateway gw("plain", {"stall=1.5"}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::atomic<int> first{1};
        std::thread runner([&] { first = runMain(signIn(gw)); });
        ASSERT_TRUE(waitFor([&] { return sawLogin(gw); }));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runMain(signIn(gw)), -1);
        // A second sign-in would wait at least the gateway's 1.5 s stall of
        // its own login: just below that leaves a busy machine the most room.
        EXPECT_LT(secondsSince(start), 1.4);
        EXPECT_EQ(qxguiSnapshotInfo().tunnelState, 0) << "the running one's state is left alone";
        qxuiRequestStop();
        runner.join();
        EXPECT_EQ(first.load(), 0);
        EXPECT_EQ(requestsTo(gw, kLogin), 1);
    });
}

TEST_F(Qxapp, SignOutStopsTheServiceWithQuit) {
    isolated([&] {
        // The stub keeps the session up until asked and then, as the
        // service does, goes on listening until it is stopped.
        setStubArgs({"--sessions", "2"});
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::thread signOut([&] {
            ASSERT_TRUE(waitFor([] { return qxguiSnapshotInfo().tunnelState == kGuiStateConnected; }));
            qxuiRequestStop();
            // The loop's thread sends the disconnect; on a busy machine the
            // SIGQUIT below could overtake it (reason -1, which the library
            // allows), so it follows the service's answer here.
            ASSERT_TRUE(waitFor([&] { return stubOutput().find("SENT 110") != std::string::npos; }));
            EXPECT_EQ(qxui_signout_gateway(), 0);
            EXPECT_EQ(qxui_kill_qxsvc(), 0);
        });
        EXPECT_EQ(runMain(signIn(gw)), 0);
        signOut.join();
        expectState(kGuiStateDisconnected, 0);
        std::string out = stubOutput();
        EXPECT_NE(out.find("RECV 103 "), std::string::npos) << "disconnect sent";
        EXPECT_NE(out.find("SIGNAL 3 FROM 0"), std::string::npos) << out;
        EXPECT_EQ(svc_pid.load(), 0) << "the service ended and was reaped";
        EXPECT_EQ(requestsTo(gw, "/tovo-na/auth/logout.cgi"), 1);
    });
}

// A session that ends by itself leaves the service running for the next
// call; a sign-out after the call has returned still stops it.
TEST_F(Qxapp, AServiceLeftRunningIsStoppedByALateSignOut) {
    isolated([&] {
        setStubArgs({"--sessions", "2", "--ticks", "1", "--reason", "0x0103"});
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        EXPECT_EQ(runMain(signIn(gw)), 0);
        expectState(kGuiStateDisconnected, 3);
        int service = svc_pid.load();
        EXPECT_GT(service, 0) << "the service is still known";
        EXPECT_EQ(kill(service, 0), 0) << "and still runs";
        EXPECT_EQ(stubOutput().find("SIGNAL "), std::string::npos);

        qxuiRequestStop();
        EXPECT_EQ(qxui_kill_qxsvc(), 0);
        EXPECT_TRUE(waitFor([&] {
            return stubOutput().find("SIGNAL 3 FROM 0") != std::string::npos;
        })) << stubOutput();
    });
}

TEST_F(Qxapp, TheServiceDyingEndsTheSessionNotTheProcess) {
    isolated([&] {
        setStubArgs({});
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::chrono::steady_clock::time_point killed;
        std::thread killer([&] {
            ASSERT_TRUE(waitFor([] { return qxguiSnapshotInfo().tunnelState == kGuiStateConnected; }));
            killed = std::chrono::steady_clock::now();
            kill(svc_pid.load(), SIGKILL);
        });
        EXPECT_EQ(runMain(signIn(gw)), kQxuiLostService);
        killer.join();
        // The service's end (its SIGCHLD, the lost connection) ends the
        // session at once, not after the 10 s a disconnect request may stay
        // unanswered: half of those tells the two apart on a busy machine.
        EXPECT_LT(secondsSince(killed), kQxuiStopWaitSeconds / 2.0);
        expectState(kGuiStateDisconnected, -1);
        EXPECT_EQ(svc_pid.load(), 0) << "reaped";
    });
}

TEST_F(Qxapp, OnlyATrustedServiceProgramIsStarted) {
    isolated([&] {
        // A copy without the set-uid bit, one writable by its group, and a
        // name without a directory: none is run.
        std::string plainDir = scratch + "/plain";
        ASSERT_EQ(mkdir(plainDir.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(replaceFile(plainDir + "/qxsvc", readFile(FAKE_QXSVC_PATH)));
        ASSERT_EQ(chmod((plainDir + "/qxsvc").c_str(), 0755), 0);
        std::string groupDir = scratch + "/group";
        ASSERT_EQ(mkdir(groupDir.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(replaceFile(groupDir + "/qxsvc", readFile(FAKE_QXSVC_PATH)));
        ASSERT_EQ(chmod((groupDir + "/qxsvc").c_str(), 04775), 0);
        for (const std::string& dir : {plainDir, groupDir})
            ASSERT_NO_FATAL_FAILURE(replaceFile(dir + "/fake_qxsvc.conf", stubOut + "\n"));

        SigninGateway gw("plain", {"dsid=abc"}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::vector<std::string> args = {"-h", "gw.test", "-c", "DSID=abc", "-m", gw.md5()};
        for (const std::string& argv0 : {plainDir + "/qxsvc", groupDir + "/qxsvc", std::string("qxsvc")}) {
            EXPECT_EQ(runMain(args, argv0), kQxuiErrFork) << argv0;
            expectState(kGuiStateError, kQxuiErrFork);
        }
        EXPECT_FALSE(serviceStarted());
        EXPECT_TRUE(gw.requests().empty()) << "a given cookie needs no sign-in";
    });
}

// Runs `body` in a child as qxuser and returns what it wrote. The calls it
// makes answer at once: the child must end within the load margin.
std::string asUser(uid_t uid, const std::function<std::string()>& body) {
    int p[2];
    if (pipe(p) != 0) return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
        std::string out = body();
        ssize_t ignored = write(p[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    close(p[1]);
    std::string out;
    if (!qxtest::readToEndWithin(p[0], qxtest::kLoadMarginSeconds, &out))
        ADD_FAILURE() << "the child as user " << uid << " wrote no end within "
                      << qxtest::kLoadMarginSeconds << " s";
    close(p[0]);
    qxtest::awaitChild(pid, "the child as user " + std::to_string(uid),
                       qxtest::kLoadMarginSeconds);
    return out;
}

TEST_F(Qxapp, OnlyTheCallersOwnServiceIsFoundAndStopped) {
    isolated([&] {
        setStubArgs({"--port", "0"});  // later --port wins: no clash between the two
        // The same program started by two users: each is root with its
        // starter as the saved uid.
        // In /: the test's working directory may be out of their reach.
        std::string script = "cd /\n";
        for (uid_t uid : {qxtest::kTestUser, qxtest::kOtherUser})
            script += qxtest::asUser(uid) + program() + " &\n";
        // A shell that stays while they run (they end with their parent),
        // started without a thread so the checks below can fork.
        std::string shell = script + "wait\n";
        pid_t starter = fork();
        if (starter == 0) {
            execl("/bin/sh", "sh", "-c", shell.c_str(), (char*)nullptr);
            _exit(127);
        }
        ASSERT_GT(starter, 0);
        ASSERT_TRUE(waitFor([&] {
            std::string out = stubOutput();
            return out.find(" 0 0 54321\n") != std::string::npos &&
                   out.find(" 0 0 54322\n") != std::string::npos;
        }));
        auto pidOf = [&](uid_t uid) {
            std::string out = stubOutput();
            size_t at = out.find(" 0 0 " + std::to_string(uid) + "\n");
            size_t line = out.rfind("STARTED ", at);
            return atoi(out.c_str() + line + 8);
        };
        int mine = pidOf(qxtest::kTestUser), other = pidOf(qxtest::kOtherUser);

        EXPECT_EQ(asUser(qxtest::kTestUser, [] { return std::to_string(qxapp::findOwnService()); }),
                  std::to_string(mine));
        EXPECT_EQ(asUser(0, [] { return std::to_string(qxapp::findOwnService()); }), "0")
            << "root's own: none";
        // Another user's service is never signalled, one's own is.
        EXPECT_EQ(asUser(qxtest::kTestUser, [&] {
                      svc_pid = other;
                      return std::to_string(qxui_kill_qxsvc());
                  }),
                  "-1");
        EXPECT_EQ(asUser(qxtest::kTestUser, [&] {
                      svc_pid = mine;
                      return std::to_string(qxui_kill_qxsvc());
                  }),
                  "0");
        EXPECT_TRUE(waitFor([&] {
            return stubOutput().find("SIGNAL 3 FROM 54321") != std::string::npos;
        }));
        kill(other, SIGTERM);
        qxtest::stopChild(starter, "the shell that started both services",
                          qxtest::kLoadMarginSeconds);
        EXPECT_EQ(stubOutput().find("SIGNAL 3 FROM 54322"), std::string::npos);
    });
}

}  // namespace
