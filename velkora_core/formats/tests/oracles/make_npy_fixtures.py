#!/usr/bin/python3
"""Small .npy/.npz files written by NumPy, for npy_test.

Writes into npy_fixtures/ and lists in npy_fixtures.txt one line per array the
reader must produce:
    <file> <key or -> <dtype name> <shape, "x"-joined, or -> <data hex or ->
where the data is the C-order little-endian bytes. Files that must be refused
are listed as:
    <file> ! <expected message>
Run with /usr/bin/python3 (NumPy 1.24).
"""
import io
import os
import zipfile

import numpy as np
from numpy.lib import format as npformat

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "npy_fixtures")


def arrays():
    rng = np.random.default_rng(20261221)
    out = {
        "f2": np.array([[1.0, -2.5, 65504.0], [np.inf, -0.0, 6e-8]], dtype=np.float16),
        "f4": rng.standard_normal((2, 3, 2)).astype(np.float32),
        "f8": np.array([np.pi, -np.e, 1e300, -5e-324, np.nan], dtype=np.float64),
        "i1": np.array([-128, -1, 0, 127], dtype=np.int8),
        "i2": rng.integers(-(2**15), 2**15, size=(3, 2), dtype=np.int16),
        "i4": rng.integers(-(2**31), 2**31, size=(4,), dtype=np.int32),
        "i8": np.array([-(2**63), -1, 2**63 - 1], dtype=np.int64),
        "u1": np.arange(250, 256, dtype=np.uint8).reshape(2, 3),
        "u2": np.array([0, 1, 65535], dtype=np.uint16),
        "u4": np.array([0, 2**32 - 1], dtype=np.uint32),
        "u8": np.array([0, 2**63, 2**64 - 1], dtype=np.uint64),
        "b1": np.array([[True, False], [False, True]]),
        "scalar": np.array(3.25, dtype=np.float64),
        "empty": np.zeros((0, 3), dtype=np.float32),
        "one": np.array([7], dtype=np.int32),
    }
    return out


def line(file, key, a):
    shape = "x".join(str(d) for d in a.shape) if a.shape else "-"
    data = np.ascontiguousarray(a).astype(a.dtype.newbyteorder("<")).tobytes().hex() or "-"
    return f"{file} {key} {a.dtype.name} {shape} {data}"


def save_npy(name, a, version=None):
    buf = io.BytesIO()
    npformat.write_array(buf, a, version=version)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(buf.getvalue())


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = []
    arr = arrays()

    np.savez(os.path.join(OUT, "savez.npz"), **arr)
    np.savez_compressed(os.path.join(OUT, "savez_compressed.npz"), **arr)
    for name in ("savez.npz", "savez_compressed.npz"):
        lines += [line(name, k, a) for k, a in arr.items()]

    for version in ((1, 0), (2, 0), (3, 0)):
        name = f"v{version[0]}.npy"
        save_npy(name, arr["f4"], version)
        lines.append(line(name, "-", arr["f4"]))
    save_npy("scalar.npy", arr["scalar"])
    lines.append(line("scalar.npy", "-", arr["scalar"]))
    save_npy("empty.npy", arr["empty"])
    lines.append(line("empty.npy", "-", arr["empty"]))

    # Refused: Fortran order and multi-byte big-endian types.
    save_npy("fortran.npy", np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)))
    lines.append("fortran.npy ! Fortran-order arrays are not supported")
    save_npy("big_f4.npy", np.arange(3, dtype=">f4"))
    lines.append("big_f4.npy ! big-endian dtype >f4 is not supported")
    save_npy("big_i8.npy", np.arange(3, dtype=">i8"))
    lines.append("big_i8.npy ! big-endian dtype >i8 is not supported")

    # An archive made by hand: a directory member, a member without the .npy
    # ending, and a later member whose key repeats an earlier one.
    first, second, third = (np.array([1, 2], np.int16), np.array([True]), np.array([9.5], np.float32))
    with zipfile.ZipFile(os.path.join(OUT, "mixed.npz"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("dir/", b"")
        for member, a in (("a.npy", first), ("x", second), ("a", third)):
            buf = io.BytesIO()
            npformat.write_array(buf, a)
            z.writestr(member, buf.getvalue())
    lines.append(line("mixed.npz", "a", third))
    lines.append(line("mixed.npz", "x", second))

    with open(os.path.join(HERE, "npy_fixtures.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
