"""Bounded waits for the processes that a test, a rig or a peer started:
the Python side of tests/support/child_end.h. Nothing here waits without a
bound; a wait that runs out raises ChildNotEnded (an AssertionError, so a
unittest row fails with it) whose message names the process and what did
not come, after the process was killed, so that it neither holds the test
until CTest kills it nor outlives it.

LOAD_MARGIN is what a machine shared with other work (a load of 70 on 8
cores has been seen) adds on top of a bound of the product's or a peer's
own; tests/support/load_margin.h holds the same figure for C++.
"""
import io
import os
import select
import signal
import subprocess
import time

LOAD_MARGIN = 20


class ChildNotEnded(AssertionError):
    """A process did not end, or a line did not come, within its bound."""


def _name(proc, what):
    return "%s (pid %d)" % (what, proc.pid)


def kill_process(proc, what, group=False):
    """SIGKILL (to the process group that `proc` leads, with `group`) and
    a wait of LOAD_MARGIN; ChildNotEnded when it did not end even then."""
    try:
        if group:
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
    except (ProcessLookupError, PermissionError):
        proc.kill()
    try:
        return proc.wait(LOAD_MARGIN)
    except subprocess.TimeoutExpired:
        raise ChildNotEnded("%s did not end within %d s of SIGKILL; left running"
                            % (_name(proc, what), LOAD_MARGIN)) from None


def await_process(proc, what, seconds, group=False):
    """Waits up to `seconds` for `proc` to end by itself and returns its
    status. One still running then is killed and ChildNotEnded says
    "<what> (pid N) did not end within S s"."""
    try:
        return proc.wait(seconds)
    except subprocess.TimeoutExpired:
        pass
    kill_process(proc, what, group)
    raise ChildNotEnded("%s did not end within %g s; killed" % (_name(proc, what), seconds))


def stop_process(proc, what, term_seconds, group=False):
    """Ends `proc`, which a SIGTERM ends within `term_seconds` (its own
    budget for stopping plus the margin): SIGTERM, then that wait; returns
    its status. One still running then is killed and ChildNotEnded says
    "<what> (pid N) did not end within S s of SIGTERM"."""
    if proc.poll() is not None:
        return proc.returncode
    try:
        proc.terminate()
    except ProcessLookupError:
        pass
    try:
        return proc.wait(term_seconds)
    except subprocess.TimeoutExpired:
        pass
    kill_process(proc, what, group)
    raise ChildNotEnded("%s did not end within %g s of SIGTERM; killed"
                        % (_name(proc, what), term_seconds))


def read_line(stream, seconds, what):
    """readline() of a process's pipe (a binary or text file object that is
    read only through this function: it reads the descriptor itself) within
    `seconds`: the line, or what came before the pipe closed ("" at its
    end); ChildNotEnded "<what> did not come within S s" when neither came
    by then."""
    deadline = time.monotonic() + seconds
    fd = stream.fileno()
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise ChildNotEnded("%s did not come within %g s" % (what, seconds))
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data.decode() if isinstance(stream, io.TextIOBase) else data


def await_pid(pid, what, seconds):
    """await_process for a child made by os.fork(): its exit code (as
    Popen.returncode gives it) within `seconds`, else it is killed and
    ChildNotEnded says so. ChildProcessError when it is no child of ours."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= deadline:
            break
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + LOAD_MARGIN
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() >= deadline:
            raise ChildNotEnded("%s (pid %d) did not end within %g s, nor within %d s of "
                                "SIGKILL; left running" % (what, pid, seconds, LOAD_MARGIN))
        time.sleep(0.01)
    raise ChildNotEnded("%s (pid %d) did not end within %g s; killed" % (what, pid, seconds))
