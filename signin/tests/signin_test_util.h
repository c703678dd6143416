// Helpers of the front-end function tests: a temporary directory, whole
// files, and what a call printed on standard error.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/tests/log_test_util.h"

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    fchmod(fd, mode);
    close(fd);
}

// Runs `fn` with standard error going to a temporary file; returns what
// was written there.
template <typename Fn>
std::string stderrOf(Fn fn) {
    fflush(stderr);
    FILE* capture = tmpfile();
    int saved = dup(2);
    dup2(fileno(capture), 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(capture);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, capture)) > 0) text.append(buf, n);
    fclose(capture);
    return text;
}
