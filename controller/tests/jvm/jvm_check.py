#!/usr/bin/python3
"""Runs QxuiJniCheck in a real JVM with -Xcheck:jni against libqxui.so, once
with the contract class and once with a variant that lacks the qxMode field,
and checks what the library printed besides: no JNI warning, the missing
field reported.

Usage: jvm_check.py --java JAVA --lib LIBQXUI --classes DIR
(DIR/full and DIR/nofield hold the compiled classes)."""
import argparse
import os
import re
import subprocess
import sys

JNI_TROUBLE = re.compile(r"WARNING.*(JNI|native method)|FATAL ERROR|Exception in thread|"
                         r"hs_err_pid")


def run(java, lib, classes, variant):
    cmd = [java, "-Xcheck:jni", "-XX:-UsePerfData", "-cp", "%s/%s" % (classes, variant),
           "QxuiJniCheck", lib, variant]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=90, cwd=classes)
    return p.returncode, p.stdout + p.stderr


def run_clean(a, variant, failures):
    """Runs one variant; records a failed status or any JNI trouble."""
    status, out = run(a.java, a.lib, a.classes, variant)
    print(out)
    if status != 0:
        failures.append("%s run ended with status %d" % (variant, status))
    trouble = JNI_TROUBLE.search(out)
    if trouble:
        failures.append("%s run: JNI trouble: %s" % (variant, trouble.group(0)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--java", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--classes", required=True)
    a = ap.parse_args()
    a.classes = os.path.abspath(a.classes)
    a.lib = os.path.abspath(a.lib)
    failures = []

    run_clean(a, "full", failures)

    out = run_clean(a, "nofield", failures)
    missing = out.count("Invalid Field qxMode\n")
    if missing != 1:
        failures.append("nofield run: 'Invalid Field qxMode' printed %d times, not once"
                        % missing)

    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
