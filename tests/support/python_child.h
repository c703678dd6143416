// Starting a test peer written in Python (/usr/bin/python3, see the
// developers' guide) as a child process of the test, its standard output
// (and, when asked for, its standard input) on pipes. What the child is
// fed, how its output is read and how it ends belong to the caller.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qxtest {

struct PythonChild {
    pid_t pid = -1;
    int in = -1;   // writes to its standard input; -1 when it keeps ours
    int out = -1;  // reads its standard output
    const char* failure = nullptr;  // what went wrong when pid is -1
};

// Runs `prefix` (e.g. setpriv ...; empty: nothing) followed by
// /usr/bin/python3 and `args`, with environment `envp` (null: this
// process's). With a prefix (another user, say) the child starts in /, as
// the test's working directory may be out of that user's reach. With
// `ownGroup` the child leads a process group of its own (its pid), so that
// what it starts can be killed along with it. Standard error is shared
// with the test. On failure pid is -1 and no descriptor is left open.
inline PythonChild startPython(const std::vector<std::string>& args, bool withInput,
                               const std::vector<std::string>& prefix = {},
                               char* const* envp = nullptr, bool ownGroup = false) {
    PythonChild child;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((withInput && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1]})
            if (fd >= 0) close(fd);
        child.failure = "pipe";
        return child;
    }
    std::vector<std::string> words = prefix;
    words.push_back("/usr/bin/python3");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (withInput) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!prefix.empty()) posix_spawn_file_actions_addchdir_np(&fa, "/");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    int rc = posix_spawn(&child.pid, argv[0], &fa, &attr, argv.data(), envp ? envp : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (withInput) close(in[0]);
    close(out[1]);
    if (rc != 0) {
        if (withInput) close(in[1]);
        close(out[0]);
        child.pid = -1;
        child.failure = "cannot run /usr/bin/python3";
        return child;
    }
    child.in = withInput ? in[1] : -1;
    child.out = out[0];
    return child;
}

}  // namespace qxtest
