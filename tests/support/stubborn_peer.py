#!/usr/bin/python3
"""A test peer that will not end, for the tests of the fixtures' bounds
(web/tests/peer_process_test.cpp): it ignores SIGTERM and the end of its
standard input, and so does the child it starts (SIGTERM stays ignored
across exec). It prints "CHILD <pid>" and then "READY", or, with
--silent, only the CHILD line. Either ends after 120 s by itself, so that
even a fixture that failed to kill it leaves nothing for long."""
import signal
import subprocess
import sys
import time

signal.signal(signal.SIGTERM, signal.SIG_IGN)
child = subprocess.Popen(["/bin/sleep", "120"])
print("CHILD %d" % child.pid)
if "--silent" not in sys.argv[1:]:
    print("READY")
sys.stdout.flush()
sys.stdin.read()
time.sleep(120)
