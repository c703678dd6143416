// The command line: which steps run, in which order, and where a usage
// error ends them.
#include "diag/options.h"

#include <gtest/gtest.h>

namespace qxdiag {
namespace {

using A = Action;

// Indexes kNames by the action's integer value, so the array's order must follow Action's
// enumerators. A resolve step also shows its host name, and each step ends with a blank.
std::string describe(const std::vector<Step>& steps) {
    static const char* const kNames[] = {"v", "A", "a", "h", "i", "k", "r", "s", "t", "usage"};
    std::string s;
    for (const Step& step : steps) {
        s += kNames[(int)step.action];
        if (step.action == A::kResolve) s += "(" + step.hostName + ")";
        s += " ";
    }
    return s;
}

// Each case lists the steps expected from the arguments after the program name. Planning ends with
// a usage step at the first usage error, and steps before the error are kept. "-r" followed by a
// plain argument, even an empty one, takes it as its host name.
TEST(PlanOptions, StepsInOrderUpToTheFirstUsageError) {
    struct Case {
        std::vector<const char*> args;
        const char* steps;
    } cases[] = {
        {{}, "usage "},
        {{"-A"}, "A "},
        {{"-v"}, "v "},
        {{"-i", "-s", "-t", "-h", "-a", "-k", "-v"}, "i s t h a k v "},
        {{"-d"}, "usage "},
        {{"-x"}, "usage "},
        {{"-"}, "usage "},
        {{"--v"}, "usage "},
        {{"foo"}, "usage "},
        {{"-i", "foo", "-s"}, "i usage "},
        {{"-ih"}, "i usage "},
        {{"x-i"}, "i "},  // the letter after the first '-'
        {{"-r"}, "usage "},
        {{"-r", "-x"}, "usage "},
        {{"-i", "-r"}, "i usage "},
        {{"-r", "gw.example", "-s"}, "r(gw.example) s "},
        {{"-r", "gw.example", "-r", "b"}, "r(gw.example) r(b) "},
        {{"-rx", "gw.example", "-s"}, "r(gw.example) usage "},
        {{"-r", ""}, "r() "},
    };
    // The program name is added in front as argv[0], and SCOPED_TRACE attaches the whole command
    // line to any failure.
    for (const Case& c : cases) {
        std::vector<const char*> argv{"qxdiag"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const char* a : argv) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(describe(planOptions((int)argv.size(), argv.data())), c.steps);
    }
}

}  // namespace
}  // namespace qxdiag
