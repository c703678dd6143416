// The child side of DSSysClientCmd: what runs between fork and exec.
//
// Contract: runSysCmdChild runs in a freshly forked child of a process that
// may have other threads, any of which may have held a lock (malloc's, the
// log's) at the fork. So it makes only async-signal-safe calls, allocates
// nothing and logs nothing; everything it needs is prepared by the caller
// in the plan. A step that fails is reported as a SysCmdChildReport on the
// plan's close-on-exec pipe, which the caller reads and logs.
#pragma once

enum SysCmdChildStep {
    kSysCmdStepFork = 1,      // the second fork of a detached start
    kSysCmdStepNice = 2,      // not fatal: the program still runs
    kSysCmdStepRedirect = 3,  // exit status 255
    kSysCmdStepExec = 4,      // exit status 255
};

struct SysCmdChildReport {
    int step;  // SysCmdChildStep
    int err;   // errno of the failed call
};

struct SysCmdChildPlan {
    char* const* argv;        // argv[0] is the program
    char* const* envp;
    const char* stdinPath;    // null: not redirected
    const char* stdoutPath;
    const char* stderrPath;
    bool stdoutAppend;
    bool stderrAppend;
    int niceIncrement;        // 0: none
    bool background;          // fork again; the first child exits at once
    int reportFd;             // write end of the report pipe, above 2
    int fdLimit;              // descriptors to close when close_range is missing
};

// Redirects, closes every descriptor above 2 (but the report pipe, which
// closes on exec), resets every signal's disposition and the signal mask,
// and executes the program; exits 255 when that fails. With `background`
// the first child exits 0 (255 when the second fork fails) and the
// grandchild goes on.
[[noreturn]] void runSysCmdChild(const SysCmdChildPlan& plan);
