// Running a host tool (ping, ifconfig, route) the safe way: from a fixed
// absolute path, as an argument vector (no shell), with a fixed
// environment, standard input from /dev/null and every descriptor above 2
// closed. Nothing read from the host ever becomes a command.
//
// Call from a single-threaded process (qxdiag's only other thread has
// ended by then): the child runs nothing but dup2, close and exec.
#pragma once

namespace qxdiag {

enum class ToolOutput {
    kDiscard,  // standard output and error to /dev/null
    kInherit,  // straight to qxdiag's own (flushed first)
};

// Runs argv[0] with argv (null-terminated) and waits for it. Returns its
// exit status, 128 + the signal when a signal ended it, 127 when it could
// not be executed, -1 when no child could be started.
int runHostTool(const char* const argv[], ToolOutput output);

}  // namespace qxdiag
