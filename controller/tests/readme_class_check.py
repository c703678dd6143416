#!/usr/bin/python3
"""The README's listing of the class JavaQX says what the class says: the
same fields and native methods, with the same types and argument lists in
the same order (comments and layout aside). A Java user interface is
written from that listing, and JNI binds by name alone, so a listing that
drifted would load and then pass wrong values.

Usage: readme_class_check.py README JAVAQX_JAVA"""
import re
import sys


def declarations(text):
    """The class's declarations, comments gone and white space folded."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return [" ".join(d.split()) for d in text.split(";") if d.strip()]


def readme_listing(readme):
    blocks = [b for b in re.findall(r"^```java\n(.*?)^```$", readme, re.S | re.M)
              if re.search(r"^public class JavaQX \{", b, re.M)]
    if len(blocks) != 1:
        raise SystemExit("README: %d java blocks list the class JavaQX, not 1" % len(blocks))
    return blocks[0]


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        listed = declarations(readme_listing(f.read()))
    with open(argv[2]) as f:
        source = declarations(f.read())
    if listed != source:
        print("README's JavaQX differs from %s:" % argv[2])
        for a, b in zip(listed + [""] * len(source), source + [""] * len(listed)):
            if a != b:
                print("  README: %s\n  class:  %s" % (a, b))
                break
        return 1
    print("README's JavaQX: %d declarations as in the class" % len(source))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
