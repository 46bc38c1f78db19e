#!/usr/bin/python3
"""SHA-256 digests of byte patterns and folder trees, for hashing_test.

Writes hashing_oracle.txt:
    bytes <length> <digest>         digest of pattern(length), see below
    tree <name> <digest> <count>    then <count> lines "<path hex> <content hex>"
pattern(n) is the bytes (31 * i + 7) % 251 for i in 0..n-1. A tree's digest
follows the folder rule, computed here independently with hashlib: files sorted
by the bytes of their "/"-joined relative paths, one line per file of path,
0x00, the file's hex digest, 0x0A; files named exactly .DS_Store are left out.
"""
import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def pattern(n):
    return bytes((31 * i + 7) % 251 for i in range(n))


def tree_digest(files):
    buf = b""
    for path in sorted((p for p in files if p.split("/")[-1] != ".DS_Store"), key=lambda p: p.encode()):
        buf += path.encode() + b"\0" + hashlib.sha256(files[path]).hexdigest().encode() + b"\n"
    return hashlib.sha256(buf).hexdigest()


TREES = {
    "flat": {"a.txt": b"hello\n", "B": b"x"},
    "order": {"B": b"1", "a.b": b"2", "a/b": b"3"},
    "nested": {"top": b"", "d1/d2/d3/deep.bin": pattern(1000), "d1/z": b"z", "Z/\u00e9.txt": b"e", "~": b"t"},
    "ds_store": {"a.txt": b"hello\n", "B": b"x", ".DS_Store": b"junk", "sub/.DS_Store": b"junk",
                 "sub/x.DS_Store": b"kept"},
    "ds_store_less": {"a.txt": b"hello\n", "B": b"x", "sub/x.DS_Store": b"kept"},
    "renamed": {"a.txt": b"hello\n", "C": b"x"},
    "empty_file": {"empty": b""},
}


def main():
    rows = []
    for n in (0, 1, 55, 56, 64, 1000, 4 * 1024 * 1024, 4 * 1024 * 1024 + 1, 9 * 1024 * 1024 + 17):
        rows.append(f"bytes {n} {hashlib.sha256(pattern(n)).hexdigest()}")
    for name, files in TREES.items():
        rows.append(f"tree {name} {tree_digest(files)} {len(files)}")
        for path, content in files.items():
            rows.append(f"{path.encode().hex()} {content.hex() or '-'}")
    with open(os.path.join(HERE, "hashing_oracle.txt"), "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
