// libqxui in a real JVM (-Xcheck:jni), run by a throw-away user inside the
// controller's root rig (qxapp_rig.h): the entry points against the sign-in
// test gateway and the stand-in service. Every start failure is a code and
// a state, the JVM outlives all of them, and a session runs and ends with
// the user's sign-out; a sign-out after a session that ended by itself
// leaves no zombie; and on a terminal, a signal at the password prompt
// meets the JVM's own handling at once, with echo back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "controller/tests/qxapp_rig.h"
#include "tests/support/child_end.h"
#include "web/tests/peer_process.h"

namespace {

using namespace qxapptest;

constexpr int kJvmSeconds = 120;

std::string row(const std::string& name, const std::string& kind,
                const std::vector<std::string>& args) {
    std::string line = name + "\t" + kind;
    for (const std::string& a : args) line += "\t" + a;
    return line + "\n";
}

std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// The state letter of /proc/PID/stat ('Z' for a zombie); 0 once the
// process has been reaped.
char processState(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// What the other end of a pty has to read now.
std::string readNow(int master) {
    std::string text;
    struct pollfd p = {master, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 0) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

bool echoOn(int terminal) {
    struct termios t;
    return tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

class QxuiJvm : public QxappRig {
protected:
    void prepareMore() override {
        jvmDir = scratch + "/jvm";
        ASSERT_EQ(mkdir(jvmDir.c_str(), 0755), 0);
        // What the user's JVM loads, where that user can read it.
        for (const char* cls : {"JavaQX.class", "QxuiMainCheck.class"})
            ASSERT_NO_FATAL_FAILURE(
                copy(std::string(QXUI_CLASSES) + "/" + cls, jvmDir + "/" + cls));
        ASSERT_NO_FATAL_FAILURE(copy(QXUI_LIB, jvmDir + "/libqxui.so"));
        home = qxtest::sandboxHome(scratch, qxtest::kTestUser);
    }

    void copy(const std::string& from, const std::string& to) {
        std::string bytes = readFile(from);
        ASSERT_FALSE(bytes.empty()) << from;
        ASSERT_NO_FATAL_FAILURE(replaceFile(to, bytes));
    }

    // Starts the harness as the test user with `scenarios` (JVM options
    // `options` first), its standard input, output and error on `in` and
    // `out`; on `terminal` (a pty's other end, also `in` and `out`) as its
    // controlling terminal, in a session of its own.
    pid_t startJvm(const std::string& scenarios, int in, int out, int terminal = -1,
                   const std::vector<std::string>& options = {}) {
        replaceFile(jvmDir + "/scenarios", scenarios);
        std::string homeEnv = "HOME=" + home;
        std::vector<std::string> argv = {QX_JAVA, "-Xcheck:jni", "-XX:-UsePerfData"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-cp", jvmDir, "QxuiMainCheck", jvmDir + "/libqxui.so",
                                 jvmDir + "/scenarios"});
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* env[] = {&homeEnv[0], path, nullptr};
        uid_t uid = qxtest::kTestUser;
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            if (terminal >= 0 && (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0)) _exit(119);
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(120);
            // A JVM that a signal ends (-Xrs) leaves no core.
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            // The service program is found in the working directory.
            if (chdir(svcDir.c_str()) != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(121);
            execve(cargv[0], cargv.data(), env);
            _exit(122);
        }
        return pid;
    }

    // Runs the harness as the test user with `scenarios`, its standard
    // input from `input`; returns everything it printed. `atCue` (when
    // given) runs once the harness waits at a "cue" row named `cue`, with
    // the JVM's pid, and the cue is given after it.
    std::string runJvm(const std::string& scenarios, const std::string& input = "",
                       const std::string& cue = "",
                       const std::function<void(pid_t)>& atCue = nullptr) {
        replaceFile(jvmDir + "/input", input);
        std::string outPath = scratch + "/jvm.out";
        int in = open((jvmDir + "/input").c_str(), O_RDONLY | O_CLOEXEC);
        int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_TRUE(in >= 0 && outFd >= 0);
        pid_t pid = startJvm(scenarios, in, outFd);
        close(in);
        close(outFd);
        if (atCue) {
            bool waiting = waitFor(
                [&] {
                    return readFile(outPath).find("\nCUE " + cue + "\n") != std::string::npos;
                },
                kJvmSeconds);
            EXPECT_TRUE(waiting) << "the harness reached the cue " << cue;
            if (waiting) atCue(pid);
            replaceFile(jvmDir + "/" + cue, "");
        }
        qxtest::awaitChild(pid, "the JVM", kJvmSeconds);
        std::string out = readFile(outPath);
        std::cout << out;
        EXPECT_NE(out.find("\nALIVE\n"), std::string::npos) << "the JVM survived every call";
        std::smatch trouble;
        static const std::regex kTrouble(
            "WARNING.*(JNI|native method)|FATAL ERROR|Exception in thread|hs_err_pid");
        EXPECT_FALSE(std::regex_search(out, trouble, kTrouble)) << trouble.str();
        return out;
    }

    // A row of qxuiMain's 16 arguments; the certificate file and the
    // changes given.
    std::vector<std::string> mainArgs(const std::string& host, const std::string& password,
                                      const std::string& cert, const std::string& proxy = "-",
                                      const std::string& proxyPort = "-") const {
        return {home, host, "alice", password, "-", cert, "3", "4", proxy, proxyPort,
                "-", "-", "-", "-", "-", "-"};
    }

    std::string jvmDir, home;
};

TEST_F(QxuiJvm, EveryStartFailureIsACodeAndTheSessionEndsWithSignOut) {
    isolated([&] {
        // The stand-in goes on listening after the session, as the service
        // does, so the stop signal of the sign-out always finds it.
        setStubArgs({"--sessions", "2"});
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        PeerProcess squid;
        ASSERT_TRUE(squid.start({"proxy/proxies.py", "squid", "--basic", "pu:ppw"}));
        std::string cert = jvmDir + "/gw.der", other = jvmDir + "/other.pem";
        ASSERT_NO_FATAL_FAILURE(copy(gw.certificateDer(), cert));
        // A real certificate, but not the gateway's.
        ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=other -keyout /dev/null -out " + other +
                          " 2>/dev/null && chmod 0644 " + other)
                             .c_str()),
                  0);

        std::string scenarios =
            row("wrong-password", "main", mainArgs("gw.test", "wrong", cert)) +
            row("wrong-pin", "main", mainArgs("gw.test", "s3cret", other)) +
            row("no-certificate", "main", mainArgs("gw.test", "s3cret", "-")) +
            row("unresolvable", "main", mainArgs("nowhere.invalid", "s3cret", cert)) +
            row("proxy-credentials", "main",
                mainArgs("gw.test", "s3cret", cert, "127.0.0.1", std::to_string(squid.port()))) +
            row("session", "main", mainArgs("gw.test", "s3cret", cert));
        std::string out = runJvm(scenarios);
        std::vector<std::string> results = linesStarting(out, "RESULT ");
        // The sign-out stops the service right after it asks for the
        // disconnect, so the service may go before it answers (reason -1),
        // and on a busy machine its SIGQUIT may even come before the loop
        // has sent the disconnect request.
        bool serviceWentFirst = false;
        for (auto& r : results)
            if (r == "RESULT session 0 7 -1") {
                r = "RESULT session 0 7 0";
                serviceWentFirst = true;
            }
        EXPECT_EQ(results, (std::vector<std::string>{
                               "RESULT wrong-password -202 8 -202",
                               "RESULT wrong-pin -301 8 -301",
                               "RESULT no-certificate -201 8 -201",
                               "RESULT unresolvable -302 8 -302",
                               "RESULT proxy-credentials -203 8 -203",
                               "RESULT session 0 7 0",
                           }));
        EXPECT_EQ(linesStarting(out, "CONNECTED "),
                  std::vector<std::string>{"CONNECTED cookie=true hash=" + gw.sha256() +
                                           " addr=10.11.12.13"});
        EXPECT_EQ(linesStarting(out, "SECOND "), std::vector<std::string>{"SECOND -1"});
        EXPECT_EQ(linesStarting(out, "UPLOAD "), std::vector<std::string>{"UPLOAD 0"});
        EXPECT_EQ(linesStarting(out, "SIGNOUT "), std::vector<std::string>{"SIGNOUT 0"});
        // The upload carried the controller's own log.
        bool uploaded = false;
        for (const Recorded& r : gw.requests())
            for (const signintest::Json& m : r.upload["members"].items)
                uploaded = uploaded || m["name"].text == "qxui.log";
        EXPECT_TRUE(uploaded);

        // The user's own service: started by the JVM, stopped at sign-out.
        std::string stub = stubOutput();
        EXPECT_NE(stub.find(" 0 0 54321\n"), std::string::npos) << stub;
        if (!serviceWentFirst) {
            EXPECT_NE(stub.find("RECV 103 "), std::string::npos) << stub;
        }
        EXPECT_NE(stub.find("SIGNAL 3 FROM 54321"), std::string::npos) << stub;
        std::vector<Recorded> reqs = gw.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().path, "/tovo-na/auth/logout.cgi");
        std::string log = readFile(home + "/.corvane_networks/quexa/qxui.log");
        EXPECT_FALSE(log.empty()) << "the controller logs in the user's home";
        EXPECT_EQ(log.find("s3cret"), std::string::npos);
    });
}

TEST_F(QxuiJvm, TheParameterBlockOnStandardInput) {
    isolated([&] {
        setStubArgs({});
        SigninGateway gw("plain", {"dsid=abc"}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::string input = "vrxhost\ngw.test\ncookie\nDSID=abc\ncert_md5\n" + gw.md5() + "\n";
        std::string out = runJvm(
            row("session-stdin", "stdin",
                {home, "3", "3", "proxy.example", "8080", "pu", "secret-proxy-pw", "DOM", "-",
                 "-"}),
            input);
        EXPECT_NE(out.find("[>-l<] [>3<] [>-L<] [>3<] [>-y<] [>proxy.example<] [>-z<] [>8080<] "
                           "[>-s<] [>pu<] [>-a<] [>***<] [>-d<] [>DOM<] [>-x<] indx = 14 \n"),
                  std::string::npos);
        EXPECT_EQ(out.find("secret-proxy-pw"), std::string::npos);
        // The sign-out stops the service right after it asks for the
        // disconnect: the reason is the service's answer (0), or -1 when the
        // service went before it answered. Either way the session ended well.
        std::vector<std::string> result = linesStarting(out, "RESULT ");
        EXPECT_TRUE(result == std::vector<std::string>{"RESULT session-stdin 0 7 0"} ||
                    result == std::vector<std::string>{"RESULT session-stdin 0 7 -1"})
            << ::testing::PrintToString(result);
        EXPECT_EQ(linesStarting(out, "SIGNOUT "), std::vector<std::string>{"SIGNOUT 0"});
        // The block's cookie: no sign-in; the upload and the sign-out.
        std::vector<std::string> lines = gw.lines();
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "GET /tovo/uploadlog/uploadlog.cgi?query=maxsize",
                             "POST /tovo/uploadlog/uploadlog.cgi?client_component=Quexa&"
                             "filename=qx%2ezip",
                             "GET /tovo-na/auth/logout.cgi"}));
        EXPECT_NE(stubOutput().find("ATTR 203 2 DSID=abc\n"), std::string::npos);
    });
}

// A sign-out after a session that ended by itself stops the service the
// JVM started, which the library then reaps at once: no zombie stays under
// the JVM while it goes on.
TEST_F(QxuiJvm, ALateSignOutLeavesNoZombieService) {
    isolated([&] {
        // The session ends by itself after two statistics; the stand-in
        // goes on listening, as the service does.
        setStubArgs({"--ticks", "2", "--reason", "0x0105", "--sessions", "2"});
        SigninGateway gw("plain", {}, "127.0.0.1", 443);
        ASSERT_TRUE(gw.started());
        std::string cert = jvmDir + "/gw.der";
        ASSERT_NO_FATAL_FAILURE(copy(gw.certificateDer(), cert));
        std::string scenarios = row("ended@ended,signout", "main",
                                    mainArgs("gw.test", "s3cret", cert)) +
                                row("look", "cue", {"looked"});
        std::string out = runJvm(scenarios, "", "looked", [&](pid_t jvm) {
            std::smatch started;
            std::string stub = stubOutput();
            static const std::regex kStarted("STARTED ([0-9]+) ");
            ASSERT_TRUE(std::regex_search(stub, started, kStarted)) << stub;
            pid_t service = std::stoi(started[1]);
            // The stand-in ends within the load margin of its stop signal
            // (it waits that long for the stub); reaped as soon as it ends.
            auto looked = std::chrono::steady_clock::now();
            bool reaped = waitFor([&] { return processState(service) == 0; },
                                  2 * qxtest::kLoadMarginSeconds);
            std::cout << "qxsvc reaped " << secondsSince(looked)
                      << " s after the harness reached its cue\n";
            EXPECT_TRUE(reaped) << "qxsvc (pid " << service << ") of the JVM (pid " << jvm
                                << ") is still there, state " << processState(service);
            EXPECT_NE(stubOutput().find("SIGNAL 3 FROM"), std::string::npos) << stubOutput();
        });
        std::vector<std::string> results = linesStarting(out, "RESULT ");
        ASSERT_EQ(results.size(), 1u) << out;
        EXPECT_EQ(results[0].rfind("RESULT ended 0 7 ", 0), 0u) << results[0];
        EXPECT_EQ(linesStarting(out, "SIGNOUT "), std::vector<std::string>{"SIGNOUT 0"});
    });
}

// On a terminal, a signal to the JVM while the password prompt waits ends
// the wait at once (no line typed): echo is back, then the JVM's own
// handling takes the signal. Without -Xrs SIGINT, SIGTERM and SIGHUP end
// the JVM through its shutdown (130, 143, 129) and SIGQUIT prints its
// thread dump while the prompt waits on, echo still off; with -Xrs the
// signal kills it. Never the usage, as for a failed start. The first row
// signs out instead (the process's first start: no cookie was ever held):
// the sign-out returns 0, as during any sign-in, and the JVM goes on.
TEST_F(QxuiJvm, AStopSignalAtThePasswordPromptOnATerminal) {
    isolated([&] {
        // Any certificate: nothing is signed in.
        std::string cert = jvmDir + "/some.pem";
        ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=some -keyout /dev/null -out " + cert +
                          " 2>/dev/null && chmod 0644 " + cert)
                             .c_str()),
                  0);
        const std::vector<std::string> xrs = {"-Xrs", "-XX:+DisableAttachMechanism"};
        struct Case {
            int sig;
            std::vector<std::string> options;
            bool dumps;      // a thread dump, then SIGTERM ends the JVM (143)
            int exitStatus;  // the JVM's, when no signal kills it
            int killedBy;
        } const cases[] = {
            {0, {}, false, 0, 0},  // the harness signs out
            {SIGINT, {}, false, 130, 0},      {SIGTERM, {}, false, 143, 0},
            {SIGHUP, {}, false, 129, 0},      {SIGQUIT, {}, true, 143, 0},
            {SIGINT, xrs, false, 0, SIGINT}, {SIGQUIT, xrs, false, 0, SIGQUIT},
        };
        for (const Case& c : cases) {
            const std::string what =
                std::string(c.sig ? strsignal(c.sig) : "sign-out") + (c.options.empty() ? "" : " -Xrs");
            SCOPED_TRACE(what);
            int master = -1, terminal = -1;
            ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
            // The JVM gets the terminal as 0, 1 and 2 only.
            fcntl(master, F_SETFD, FD_CLOEXEC);
            fcntl(terminal, F_SETFD, FD_CLOEXEC);
            const std::string name = c.sig ? "prompt" : "prompt@go=signout,signout";
            pid_t jvm = startJvm(row(name, "main", mainArgs("gw.test", "-", cert)), terminal,
                                 terminal, terminal, c.options);
            std::string shown;
            auto showsNow = [&](const char* text) {
                shown += readNow(master);
                return shown.find(text) != std::string::npos;
            };
            EXPECT_TRUE(waitFor([&] { return showsNow("Password: "); }, kJvmSeconds)) << shown;
            EXPECT_FALSE(echoOn(terminal));
            auto sent = std::chrono::steady_clock::now();
            if (c.sig) {
                kill(jvm, c.sig);
            } else {
                replaceFile(jvmDir + "/signout", "");
            }
            if (c.dumps) {
                EXPECT_TRUE(waitFor([&] { return showsNow("Full thread dump"); })) << shown;
                // The prompt waits on.
                EXPECT_FALSE(echoOn(terminal));
                EXPECT_FALSE(showsNow("RESULT "));
                sent = std::chrono::steady_clock::now();
                kill(jvm, SIGTERM);
            }
            int status = -1;
            // At once; a busy machine's margin allowed for.
            bool ended = waitFor(
                [&] {
                    shown += readNow(master);
                    return waitpid(jvm, &status, WNOHANG) == jvm;
                },
                1 + qxtest::kLoadMarginSeconds);
            double took = secondsSince(sent);
            if (!ended) status = qxtest::killChild(jvm, "the JVM at the prompt");
            EXPECT_TRUE(ended) << "the prompt still waits " << took << " s after " << what;
            std::cout << what << ": the JVM ended " << took << " s after it\n";
            if (c.killedBy) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.killedBy) << status;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << status;
            }
            EXPECT_TRUE(echoOn(terminal));
            shown += readNow(master);
            EXPECT_EQ(shown.find("usage:"), std::string::npos) << shown;
            if (!c.sig) {
                for (const char* line : {"SIGNOUT 0", "RESULT prompt 0 7 -1", "ALIVE"})
                    EXPECT_NE(shown.find(std::string("\n") + line + "\r\n"), std::string::npos)
                        << line << " in\n" << shown;
            }
            close(master);
            close(terminal);
        }
    });
}

}  // namespace
