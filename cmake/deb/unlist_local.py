#!/usr/bin/python3
"""Rewrites a .deb that cpack made so that its data no longer lists the
directory ./usr/local/ (its files stay where they are).

    unlist_local.py PACKAGE.deb

dpkg removes a directory that only removed packages listed once it is
empty, and no Debian package lists /usr/local (base-files makes it), so a
package that listed it would take it along; the preinst script makes it on
a host that lacks it. The package's other members are copied unchanged.
"""
import io
import sys
import tarfile

DROPPED = {"usr/local"}


def members(blob):
    """The members of an ar archive: (60-byte header, data)."""
    if not blob.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    at = 8
    while at < len(blob):
        header = blob[at:at + 60]
        size = int(header[48:58])
        yield header, blob[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)


def header_with_size(header, size):
    return header[:48] + str(size).encode().ljust(10) + header[58:]


def unlisted(data, name):
    mode = name.rsplit(".", 1)[-1]
    mode = {"gz": "gz", "xz": "xz", "bz2": "bz2", "tar": ""}.get(mode)
    if mode is None:
        raise ValueError("cannot rewrite %s" % name)
    out = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:" + mode) as src, \
         tarfile.open(fileobj=out, mode="w:" + mode, format=src.format) as dst:
        for info in src:
            if info.name.lstrip("./").rstrip("/") in DROPPED:
                continue
            dst.addfile(info, src.extractfile(info) if info.isfile() else None)
    return out.getvalue()


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[0], "rb") as f:
        blob = f.read()
    out = [b"!<arch>\n"]
    for header, data in members(blob):
        name = header[:16].decode().strip().rstrip("/")
        if name.startswith("data.tar"):
            data = unlisted(data, name)
            header = header_with_size(header, len(data))
        out += [header, data, b"\n" if len(data) & 1 else b""]
    with open(argv[0], "wb") as f:
        f.write(b"".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
