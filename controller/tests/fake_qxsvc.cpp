// A stand-in for the service program in the controller's tests. Installed
// by a test as a root-owned set-uid file named "qxsvc" in a private
// directory, it takes root the way qxsvc does (real and effective uid 0,
// the starting user kept as the saved uid), then runs the control-channel
// service stub (tests/control_peer/service_stub.py) on 127.0.0.1:4242 as
// root and waits. It reads its stub arguments from "fake_qxsvc.conf" next
// to itself: the first line names the file that receives everything it and
// the stub print, every further line is one argument for the stub.
//
// It prints "STARTED <pid> <real> <effective> <saved uid>" first; on
// SIGQUIT, SIGTERM or SIGINT it prints "SIGNAL <n> FROM <uid>", stops the
// stub (SIGTERM; SIGKILL and "STUB KILLED" when it has not ended within the
// load margin) and ends with status 0; when the stub ends it prints "STUB
// ENDED" and ends too. It dies with the process that started it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_wait.h"
#include "tests/support/load_margin.h"

namespace {

int g_out = 2;

void say(const std::string& line) {
    std::string l = line + "\n";
    ssize_t ignored = write(g_out, l.data(), l.size());
    (void)ignored;
}

}  // namespace

int main() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    uid_t starter = getuid();
    if (setresuid(0, 0, starter) != 0) return 3;

    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 4;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    std::ifstream conf(dir + "/fake_qxsvc.conf");
    std::string outPath, line;
    if (!std::getline(conf, outPath)) return 5;
    std::vector<std::string> args = {"/usr/bin/python3", QX_TESTS_DIR "/control_peer/service_stub.py",
                                     "--port", "4242"};
    while (std::getline(conf, line))
        if (!line.empty()) args.push_back(line);
    g_out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_out < 0) return 6;
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    say("STARTED " + std::to_string(getpid()) + " " + std::to_string(r) + " " +
        std::to_string(e) + " " + std::to_string(s));

    sigset_t wanted;
    sigemptyset(&wanted);
    for (int sig : {SIGQUIT, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&wanted, sig);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t stub = fork();
    if (stub == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
        dup2(g_out, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (stub < 0) return 7;

    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&wanted, &info);
        if (sig < 0) continue;
        if (sig == SIGCHLD) {
            if (waitpid(stub, nullptr, WNOHANG) == stub) {
                say("STUB ENDED");
                return 0;
            }
            continue;
        }
        say("SIGNAL " + std::to_string(sig) + " FROM " + std::to_string(info.si_uid));
        kill(stub, SIGTERM);
        if (!qxtest::waitChildFor(stub, qxtest::kLoadMarginSeconds)) {
            say("STUB KILLED: it did not end within " + std::to_string(qxtest::kLoadMarginSeconds) +
                " s of SIGTERM");
            kill(stub, SIGKILL);
            qxtest::waitChildFor(stub, qxtest::kLoadMarginSeconds);
        }
        return 0;
    }
}
