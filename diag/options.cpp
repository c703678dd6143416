/*
 * Turns the command line into a list of steps and then runs them in order. planOptions stops at
 * the first usage error and appends a kUsage step as the last one, so every step before it still
 * runs. runSteps prints the usage and returns 1 on reaching that step, or returns 1 at once when a
 * host check reports kEndProgram.
 */
#include "diag/options.h"

#include <stdio.h>
#include <string.h>

#include "diag/checks.h"
#include "diag/report.h"
#include "foundation/text_escape.h"

namespace qxdiag {

namespace {

// Maps the letter after the '-' to its action. Any other letter, including the terminating '\0' of
// a lone "-", makes the caller add a usage step.
bool actionOf(char letter, Action* action) {
    switch (letter) {
        case 'A': *action = Action::kAll; return true;
        case 'a': *action = Action::kAdaptor; return true;
        case 'h': *action = Action::kHost; return true;
        case 'i': *action = Action::kInstallation; return true;
        case 'k': *action = Action::kKill; return true;
        case 'r': *action = Action::kResolve; return true;
        case 's': *action = Action::kService; return true;
        case 't': *action = Action::kTunnel; return true;
        case 'v': *action = Action::kVersion; return true;
        default: return false;  // "-d" too, although the usage lists it
    }
}

// Runs one step; false when the program must end at once (kEndProgram).
bool runStep(const Step& step) {
    switch (step.action) {
        case Action::kVersion:
            printVersionBanner();
            return true;
        // The full report: the banner, then each check in table order. An unreadable route table
        // ends it before the adaptor list and the footer.
        case Action::kAll:
            printVersionBanner();
            printTableHeader();
            installationTest();
            printMarkerLine();
            serviceTest();
            tunnelTest();
            if (hostDetails() == kEndProgram) return false;
            adaptorTest();
            printTableFooter();
            return true;
        case Action::kAdaptor:
            printTableHeader();
            adaptorTest();
            printTableFooter();
            return true;
        case Action::kHost:
            printTableHeader();
            if (hostDetails() == kEndProgram) return false;
            printTableFooter();
            return true;
        case Action::kInstallation:
            printTableHeader();
            installationTest();
            printTableFooter();
            return true;
        // No table is printed around it, and killGui's result does not change the exit status.
        case Action::kKill:
            killGui();
            return true;
        case Action::kResolve:
            printTableHeader();
            sayNow("\n             DNS Test \t\t\t ");
            if (resolveHost(step.hostName.c_str()) == 0)
                sayLine("Resolved");
            else
                say("Failed to resolve %s\n", DSEscaped(step.hostName).c_str());
            printTableFooter();
            return true;
        case Action::kService:
            printTableHeader();
            printMarkerLine();
            serviceTest();
            printTableFooter();
            return true;
        case Action::kTunnel:
            printTableHeader();
            printMarkerLine();
            tunnelTest();
            printTableFooter();
            return true;
        // runSteps handles kUsage itself before calling here, so this case does nothing.
        case Action::kUsage:
            return true;
    }
    return true;
}

}  // namespace

std::vector<Step> planOptions(int argc, const char* const* argv) {
    std::vector<Step> steps;
    if (argc < 2) {
        steps.push_back({Action::kUsage, ""});
        return steps;
    }
    for (int i = 1; i < argc; ++i) {
        // The first '-' anywhere in the argument counts, so "x-h" is read as -h.
        const char* dash = strchr(argv[i], '-');
        Action action;
        if (!dash || !actionOf(dash[1], &action)) {
            steps.push_back({Action::kUsage, ""});
            return steps;
        }
        Step step{action, ""};
        if (action == Action::kResolve) {
            // A missing host name, or a next argument that starts with '-', is a usage error.
            // Otherwise the name is consumed, so "-r host -h" yields kResolve with "host", then
            // kHost.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                steps.push_back({Action::kUsage, ""});
                return steps;
            }
            step.hostName = argv[++i];
        }
        steps.push_back(step);
        // More than the one letter after the '-': a usage error once the
        // letter's action has run.
        if (dash[2] != '\0') {
            steps.push_back({Action::kUsage, ""});
            return steps;
        }
    }
    return steps;
}

int runSteps(const std::vector<Step>& steps, const char* argv0) {
    for (const Step& step : steps) {
        if (step.action == Action::kUsage) {
            // Sends out whatever earlier steps printed before the usage text follows.
            fflush(stdout);
            printUsage(argv0);
            return 1;
        }
        if (!runStep(step)) return 1;
    }
    return 0;
}

}  // namespace qxdiag
