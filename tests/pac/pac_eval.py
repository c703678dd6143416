#!/usr/bin/python3
"""Evaluates a proxy auto-configuration script with pacparser.

Usage: pac_eval.py SCRIPT URL HOST [URL HOST ...]
Prints one FindProxyForURL result per URL and HOST pair, one a line.

Name lookups are answered "not found" (dnsResolve is replaced), so a test
never sends a query anywhere: isInNet then matches literal addresses only.
"""
import sys

import pacparser


def main():
    with open(sys.argv[1], "rb") as f:
        script = f.read().decode("latin-1")
    pairs = sys.argv[2:]
    pacparser.init()
    pacparser.parse_pac_string(script + "\nfunction dnsResolve(host) { return null; }\n")
    for i in range(0, len(pairs), 2):
        print(pacparser.find_proxy(pairs[i], pairs[i + 1]))
    pacparser.cleanup()


if __name__ == "__main__":
    main()
