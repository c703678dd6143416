#!/usr/bin/python3
"""libqxui.so exports exactly the nine JNI methods of class JavaQX, and does
not call OPENSSL_cleanup (the library lives inside a JVM that other code
shares). Usage: exports_check.py LIBRARY"""
import subprocess
import sys

EXPECTED = {
    "Java_JavaQX_qxuiMain",
    "Java_JavaQX_qxuiMainStdin",
    "Java_JavaQX_qxuiAPIGetCookies",
    "Java_JavaQX_qxuiAPIGetCertHash",
    "Java_JavaQX_qxuiAPIGetCfg",
    "Java_JavaQX_qxuiAPIGetInfo",
    "Java_JavaQX_qxuiAPIUpdateConnectionStatus",
    "Java_JavaQX_qxuiAPISignOut",
    "Java_JavaQX_qxuiAPIUploadLogs",
}


def dynamic_symbols(lib, which):
    out = subprocess.run(["nm", "-D", which, lib], check=True, capture_output=True,
                         text=True).stdout
    # "address type name" for defined symbols, "type name" for undefined ones.
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def main():
    lib = sys.argv[1]
    defined = dynamic_symbols(lib, "--defined-only")
    failed = False
    if defined != EXPECTED:
        print("unexpected exports: %s" % sorted(defined - EXPECTED))
        print("missing exports: %s" % sorted(EXPECTED - defined))
        failed = True
    undefined = dynamic_symbols(lib, "--undefined-only")
    if "OPENSSL_cleanup" in undefined:
        print("the library calls OPENSSL_cleanup")
        failed = True
    print("%s: %d exports%s" % (lib, len(defined), ", FAILED" if failed else ", ok"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
