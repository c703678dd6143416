// DSSysClientCmd: runs one system program as root without a shell.
//
// The object holds a program path and its arguments as an argument vector,
// optional redirections of the three standard streams and a nice increment.
// Before it starts the program it checks it: the program must be readable
// and executable and must not be one of the listed shells (recognised by
// device and inode, so no link to one gets through). It starts the program
// with fork and execve and either waits for it and returns the raw wait
// status, or starts it detached through a second fork.
//
// Contract:
// - An object is built, adjusted, run and destroyed by one thread; objects
//   on different threads may run at the same time.
// - The child does only async-signal-safe work between fork and exec: it
//   opens the redirections (O_NOFOLLOW|O_CLOEXEC, created 0600) and dup2()s
//   them, closes every descriptor above 2, resets the signal mask and every
//   signal's disposition, and executes the program with the fixed
//   environment "PATH=/usr/sbin:/usr/bin:/sbin:/bin" and "LC_ALL=C". It
//   reports a failed step to the caller over a close-on-exec pipe; the
//   caller logs it.
// - executeAndWait returns the raw status as waitpid reports it (0 is exit
//   code 0), or -1 when the program was refused, not started or not waited
//   for: callers treat only WIFEXITED && WEXITSTATUS == 0 as success. A
//   program that passed the checks but could not be executed exits 255.
// - With kAdjustSignals, SIGCHLD is blocked in the calling thread and set to
//   its default action (the first of several concurrent runs saves the
//   action, the last one puts it back), and SIGINT and SIGQUIT are blocked
//   in the calling thread while the program runs: never lost, one that
//   comes meanwhile reaches the caller's handler (on another thread at
//   once, on this one when the mask is put back).
// - Log tag "session".
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include "foundation/str.h"

#define SC_MAXARGS_INT 34

class DSSysClientCmd {
public:
    enum SignalDisposition { kAdjustSignals = 0, kLeaveSignalsAlone = 1 };
    enum WaitType { kWaitForChild = 1, kRunInBackground = 2 };
    // 1 truncates ("w"); any other value appends ("a").
    enum WriteMode { kTruncate = 1, kAppend = 2 };
    enum OutputFlags { kStdout = 1, kStderr = 2, kStdoutAndStderr = 3 };
    // Only ever passed as a null pointer: it ends the constructor's list.
    struct ArgsListTerminator;

    // The program, then up to sixteen arguments ending at the first null.
    explicit DSSysClientCmd(const char* program, const char* a1 = nullptr, const char* a2 = nullptr,
                            const char* a3 = nullptr, const char* a4 = nullptr,
                            const char* a5 = nullptr, const char* a6 = nullptr,
                            const char* a7 = nullptr, const char* a8 = nullptr,
                            const char* a9 = nullptr, const char* a10 = nullptr,
                            const char* a11 = nullptr, const char* a12 = nullptr,
                            const char* a13 = nullptr, const char* a14 = nullptr,
                            const char* a15 = nullptr, const char* a16 = nullptr,
                            const ArgsListTerminator* end = nullptr);
    ~DSSysClientCmd();
    DSSysClientCmd(const DSSysClientCmd&) = delete;
    DSSysClientCmd& operator=(const DSSysClientCmd&) = delete;

    // Starts over with only `program`: no nice increment, no redirections,
    // both write modes kTruncate.
    bool initSysCmd(const char* program);
    // The program path; allowed only while at most the program is set.
    bool setCmd(const char* program);
    // One more argument; refused (false) when it would be the 34th entry of
    // the vector, null included, or when it is null.
    bool appendArg(const char* arg);
    // Appends each argument up to the first null; false when one was refused.
    bool appendArgs(const char* arg, ...);
    void setNice(int increment);
    // Kept for callers: the child closes every descriptor above 2 whatever
    // this says, and never closes 0 to 2.
    void closeDescriptors(int lowest);
    void setInput(const char* path);
    // For each stream in `flags`: drop the old path and, for a non-null
    // path, redirect to it with `mode`. When stdout and stderr then name the
    // same path, stderr takes stdout's mode and both share one open file.
    void setOutput(const char* path, WriteMode mode, OutputFlags flags);

    // A shell-like text of the command for logs.
    char* getPrintableCmdStr();

    int executeAndWait(SignalDisposition disposition = kAdjustSignals);
    // Whether a status of executeAndWait means the program ran and exited 0.
    static bool succeeded(int status) {
        return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // 0 when the program was started detached, -1 otherwise.
    int executeInBackground(SignalDisposition disposition = kAdjustSignals);

    // True for any path that leads to one of the listed shells, and for a
    // path that cannot be examined with stat. Any thread.
    static bool isProhibited(const char* path);

    int getArgCount() const { return m_argc; }
    const char* getArg(int i) const { return i >= 0 && i < m_argc ? m_argv[i] : nullptr; }

private:
    struct ProhibitedInode {
        unsigned long long dev;
        unsigned long long ino;
    };

    int executeGeneric(SignalDisposition disposition, WaitType waitType);
    bool validateRWX();
    void tweakSignalDisposition();
    void restoreSignalDisposition();
    void invalidate() { m_printableValid = false; }
    void freeArgs();

    static void buildProhibitedTable();

    int m_argc;
    char* m_argv[SC_MAXARGS_INT];
    int m_nice;
    char* m_stdin;
    char* m_stdout;
    char* m_stderr;
    WriteMode m_stdoutMode;
    WriteMode m_stderrMode;
    DSStr m_printable;
    bool m_printableValid;
    sigset_t m_savedMask;

    static const char* const s_prohibitedProgs[];
    static ProhibitedInode s_prohibitedInodes[];
    static int s_prohibitedCount;
};
