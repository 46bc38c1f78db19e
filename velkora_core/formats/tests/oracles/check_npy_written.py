#!/usr/bin/python3
"""Checks that NumPy reads the files npy_test wrote.

Usage: check_npy_written.py <folder>. The folder holds the files and
manifest.txt in the line format of npy_fixtures.txt. For every line NumPy must
load an array of that dtype, shape and data; every .npy file's data must start
64-byte aligned. Prints one line per fault and exits 1 when there is any.
"""
import os
import sys
import zipfile

import numpy as np
from numpy.lib import format as npformat


def main(folder):
    faults = []
    loaded = {}
    count = 0
    with open(os.path.join(folder, "manifest.txt")) as f:
        for row in f:
            file, key, dtype, shape, data = row.split()
            path = os.path.join(folder, file)
            if file not in loaded:
                loaded[file] = np.load(path, allow_pickle=False)
            a = loaded[file] if key == "-" else loaded[file][key]
            want_shape = () if shape == "-" else tuple(int(d) for d in shape.split("x"))
            want_data = b"" if data == "-" else bytes.fromhex(data)
            if a.dtype.name != dtype or a.shape != want_shape or a.tobytes() != want_data:
                faults.append(f"{file} {key}: NumPy read {a.dtype.name} {a.shape} {a.tobytes().hex()}")
            count += 1
            if file.endswith(".npy"):
                with open(path, "rb") as g:
                    npformat.read_magic(g)
                    npformat.read_array_header_1_0(g)
                    if g.tell() % 64:
                        faults.append(f"{file}: data starts at {g.tell()}")
            elif key != "-":
                with zipfile.ZipFile(path) as z:
                    info = z.getinfo(key + ".npy")
                    if info.compress_type != zipfile.ZIP_STORED or (info.external_attr >> 16) & 0o777 != 0o644:
                        faults.append(f"{file} {key}: method {info.compress_type}, mode {oct(info.external_attr >> 16)}")
                    if z.testzip() is not None:
                        faults.append(f"{file}: bad CRC")
    for fault in faults:
        print(fault)
    print(f"checked {count} arrays, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
