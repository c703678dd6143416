/*
 * Builds the argument vectors for the controller's entry, prints them with the proxy password
 * masked, and chooses the service program to start. QxuiArgv owns its strings and rebuilds the
 * char* array on every argv() call, because any push may move the strings. Each option pair is
 * added only when its value is non-null, and the proxy options only when a proxy host is given.
 * The service search tries the working directory, then the home directory, and falls back to the
 * installed path, appending its progress to the caller's trace.
 */
#include "controller/jni_args.h"

#include <sys/stat.h>

#include <utility>

#include "foundation/text_escape.h"

namespace {

const char kInstalledService[] = "/usr/local/qx/qxsvc";
const char kRefused[] = " skipped: not a root-owned set-uid program";

// The letter and its value are pushed together or not at all.
void option(QxuiArgv& v, const char* letter, const char* value) {
    if (value) {
        v.push(letter);
        v.push(value);
    }
}

// -y -z -s -a -d with the values given.
void proxyOptions(QxuiArgv& v, QxuiStdinArgs const& a) {
    option(v, "-y", a.proxy);
    option(v, "-z", a.proxyPort);
    option(v, "-s", a.proxyUser);
    option(v, "-a", a.proxyPassword);
    option(v, "-d", a.proxyDomain);
}

}  // namespace

void QxuiArgv::push(std::string const& s) {
    m_entries.push_back(s);
    // A push may reallocate m_entries and move the strings, so the old pointers are dropped and
    // argv() rebuilds them.
    m_ptrs.clear();
}

char** QxuiArgv::argv() {
    m_ptrs.clear();
    // &e[0] gives a writable pointer into each owned string, valid only while m_entries is
    // unchanged.
    for (auto& e : m_entries)
        m_ptrs.push_back(&e[0]);
    m_ptrs.push_back(nullptr);
    return m_ptrs.data();
}

QxuiArgv qxuiBuildMainArgv(std::string const& path, QxuiMainArgs const& a) {
    QxuiArgv v;
    v.push(path);
    std::pair<const char*, const char*> const plain[] = {
        {"-h", a.host},     {"-u", a.user},        {"-p", a.password},
        {"-r", a.realm},    {"-f", a.certFile},    {"-l", a.logLevel},
        {"-L", a.svcLogLevel}, {"-n", a.connectScript}, {"-t", a.disconnectScript},
        {"-U", a.signInUrl},
    };
    for (auto const& o : plain)
        option(v, o.first, o.second);
    // A proxy port, user, password or domain without a proxy host is left out entirely.
    if (a.proxy)
        proxyOptions(v, a);
    return v;
}

QxuiArgv qxuiBuildStdinArgv(std::string const& path, QxuiStdinArgs const& a) {
    QxuiArgv v;
    v.push(path);
    option(v, "-l", a.logLevel);
    option(v, "-L", a.svcLogLevel);
    option(v, "-n", a.connectScript);
    option(v, "-t", a.disconnectScript);
    if (a.proxy)
        proxyOptions(v, a);
    v.push("-x");
    return v;
}

std::string qxuiArgvTrace(QxuiArgv const& argv) {
    std::string out;
    auto const& e = argv.entries();
    for (size_t i = 0; i < e.size(); ++i) {
        // The entry that follows "-a" is masked: path -y h -a pw -x traces as "[>path<] [>-y<]
        // [>h<] [>-a<] [>***<] [>-x<] ".
        bool secret = i > 0 && e[i - 1] == "-a";
        out += "[>" + (secret ? std::string("***") : DSEscaped(e[i])) + "<] ";
    }
    // The last entry is -x; the value before it is the last one given.
    size_t last = e.size() >= 2 ? e.size() - 2 : 0;
    // For the six entries above, last is 4, the index of "pw"; with fewer than two entries it is
    // 0.
    out += "indx = " + std::to_string(last) + " \n";
    return out;
}

bool qxuiIsAsciiText(std::string const& text) {
    // A NUL or any byte of 0x80 or above rejects the text; an empty text passes.
    for (unsigned char c : text)
        if (c == 0 || c >= 0x80)
            return false;
    return true;
}

bool qxuiIsTrustedServiceFile(struct stat const& st) {
    // All four conditions must hold: a regular file, owner uid 0, the set-uid bit on, and neither
    // the group nor the others write bit set.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISUID) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

bool qxuiIsTrustedServiceProgram(std::string const& path, bool* exists) {
    struct stat st;
    *exists = lstat(path.c_str(), &st) == 0;
    return *exists && qxuiIsTrustedServiceFile(st);
}

std::string qxuiFindServiceProgram(const char* cwd, const char* home, std::string* trace) {
    bool exists = false;
    // A null cwd skips the first candidate and its trace line.
    if (cwd) {
        std::string candidate = std::string(cwd) + "/qxsvc";
        *trace += "Searching for qxsvc in current working directory";
        if (qxuiIsTrustedServiceProgram(candidate, &exists)) {
            *trace += " done\n";
            return candidate;
        }
        *trace += exists ? std::string(kRefused) + "\n" : "\n";
    }
    // home is used unconditionally, so it must not be null.
    std::string candidate = std::string(home) + "/.corvane_networks/quexa/qxsvc";
    *trace += "Searching for qxsvc in " + DSEscaped(home) + "/.corvane_networks/quexa";
    if (!qxuiIsTrustedServiceProgram(candidate, &exists)) {
        if (exists)
            *trace += kRefused;
        // The installed path is used without the trust check.
        candidate = kInstalledService;
        *trace += "\nUsing " + DSEscaped(candidate) + "\n";
    }
    *trace += " done.\n";
    return candidate;
}
