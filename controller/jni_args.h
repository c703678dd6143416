// What the JNI entry points build before they call the controller's entry,
// as pure functions: the argument vectors, their printed trace, and the
// choice of the service program to start.
//
// Contract:
// - Null texts stand for values the Java side did not give; they add no
//   option. Nothing here touches Java; any thread.
#pragma once

#include <string>
#include <vector>

// The arguments that both entry points take (qxuiMainStdin takes only
// these).
struct QxuiStdinArgs {
    const char* home = nullptr;
    const char* logLevel = nullptr;     // the controller's
    const char* svcLogLevel = nullptr;  // the service's
    const char* proxy = nullptr;
    const char* proxyPort = nullptr;
    const char* proxyUser = nullptr;
    const char* proxyPassword = nullptr;
    const char* proxyDomain = nullptr;
    const char* connectScript = nullptr;
    const char* disconnectScript = nullptr;
};

// The arguments of qxuiMain: the shared ones and the sign-in's.
struct QxuiMainArgs : QxuiStdinArgs {
    const char* host = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* realm = nullptr;
    const char* certFile = nullptr;
    const char* signInUrl = nullptr;
};

// An argument vector that owns its texts. argv() is null-terminated and
// stays valid until the vector changes or goes (getopt may reorder it).
class QxuiArgv {
public:
    void push(std::string const& s);
    size_t size() const { return m_entries.size(); }
    std::vector<std::string> const& entries() const { return m_entries; }
    char** argv();

private:
    std::vector<std::string> m_entries;
    std::vector<char*> m_ptrs;
};

// path, then -h -u -p -r -f -l -L -n -t -U with their values, then -y with
// -z -s -a -d only when a proxy host is given.
QxuiArgv qxuiBuildMainArgv(std::string const& path, QxuiMainArgs const& args);
// path, then -l -L -n -t, then -y with -z -s -a -d only when a proxy host
// is given (without a port the controller takes 80), then -x.
QxuiArgv qxuiBuildStdinArgv(std::string const& path, QxuiStdinArgs const& args);
// "[>entry<] " for every entry ("***" for the value of -a), then
// "indx = N \n" with the position of the last value before -x.
std::string qxuiArgvTrace(QxuiArgv const& argv);

// Whether a cookie or pin may be handed to Java: ASCII (1 to 127) only, so
// it is valid modified UTF-8 and means the same to both sides.
bool qxuiIsAsciiText(std::string const& text);

struct stat;
// Whether a file, as fstat or lstat tells it, is a program the controller
// may start: a regular file owned by root with the set-uid bit, writable by
// neither group nor others.
bool qxuiIsTrustedServiceFile(struct stat const& st);

// Whether path names a program the controller may start: a regular file
// (not a symbolic link) owned by root with the set-uid bit, writable by
// neither group nor others. *exists tells whether anything is there.
bool qxuiIsTrustedServiceProgram(std::string const& path, bool* exists);
// The service program to start: cwd + "/qxsvc", then home +
// "/.corvane_networks/quexa/qxsvc", each only when trusted, else
// "/usr/local/qx/qxsvc". cwd may be null (unreadable). What the search
// prints is appended to *trace.
std::string qxuiFindServiceProgram(const char* cwd, const char* home, std::string* trace);
