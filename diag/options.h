// qxdiag's command line: each argument is one option, the letter right
// after its first '-'; "-r" takes the next argument as a host name. The
// options run in order; the first usage error ends the program with the
// usage (an option whose letter ran already, like the 'i' of "-ih", has
// run by then).
#pragma once

#include <string>
#include <vector>

namespace qxdiag {

enum class Action {
    kVersion,       // -v
    kAll,           // -A
    kAdaptor,       // -a
    kHost,          // -h
    kInstallation,  // -i
    kKill,          // -k
    kResolve,       // -r <hostname>
    kService,       // -s
    kTunnel,        // -t
    kUsage,         // a usage error; always the last step
};

struct Step {
    Action action;
    std::string hostName;  // for kResolve
};

// The steps of a command line, in order. Pure.
std::vector<Step> planOptions(int argc, const char* const* argv);

// Runs the steps: the program's exit status (0 all done, 1 usage error or
// an unreadable route table).
int runSteps(const std::vector<Step>& steps, const char* argv0);

}  // namespace qxdiag
