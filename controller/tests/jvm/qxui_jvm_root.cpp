// libqxui in a real JVM (-Xcheck:jni), run by a throw-away user inside the
// controller's root rig (qxapp_rig.h): the entry points against the sign-in
// test gateway and the stand-in service. Every start failure is a code and
// a state, the JVM outlives all of them, and a session runs and ends with
// the user's sign-out.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

    // Runs the harness as the test user with `scenarios`, its standard
    // input from `input`; returns everything it printed.
    std::string runJvm(const std::string& scenarios, const std::string& input = "") {
        replaceFile(jvmDir + "/scenarios", scenarios);
        replaceFile(jvmDir + "/input", input);
        std::string outPath = scratch + "/jvm.out";
        std::string homeEnv = "HOME=" + home;
        std::vector<std::string> argv = {QX_JAVA, "-Xcheck:jni", "-XX:-UsePerfData", "-cp",
                                         jvmDir, "QxuiMainCheck", jvmDir + "/libqxui.so",
                                         jvmDir + "/scenarios"};
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* env[] = {&homeEnv[0], path, nullptr};
        std::string inPath = jvmDir + "/input";
        uid_t uid = qxtest::kTestUser;
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(inPath.c_str(), O_RDONLY);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
                _exit(120);
            // The service program is found in the working directory.
            if (chdir(svcDir.c_str()) != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(121);
            execve(cargv[0], cargv.data(), env);
            _exit(122);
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

}  // namespace
