#!/usr/bin/python3
"""Writes pyjson_trees.jsonl: seeded random JSON trees and Python's json.dumps of each.

Each line is a JSON list (written by json.dumps, so pure ASCII):
  [single, indented, canonical, indent2_sorted, compact_or_null]
single      json.dumps(tree)                       (also the test's input text)
indented    json.dumps(tree, indent=1)
canonical   json.dumps(tree, sort_keys=True, separators=(",", ":"))
indent2_sorted  json.dumps(tree, indent=2, sort_keys=True)
            Both sorted forms order keys by UTF-16 code units, as our writer
            does; Python's own sort_keys compares code points, which differs
            only where one key has a character above U+FFFF and the other one
            in U+E000..U+FFFF at the first difference. utf16_sorted() rebuilds
            the dicts in that order and dumps them unsorted.
compact     json.dumps(tree, ensure_ascii=False, separators=(",", ":")), or null
            when the tree holds lone surrogates (UTF-8 has no form for them;
            our compact writer escapes them instead).

Run: /usr/bin/python3 make_pyjson_oracle.py  (writes beside this script)
"""
import json
import math
import os
import random
import struct

SEED = 20261221
TREES = 110

rng = random.Random(SEED)

ALPHABETS = [
    [chr(c) for c in range(0x20, 0x7F)],                   # printable ASCII, quote, backslash, slash
    [chr(c) for c in range(0x00, 0x20)] + ["\x7f"],        # controls and DEL
    ["é", "ß", "ñ", "\u00a0", "\u00ff", "\u0100", "\u07ff", "\u0800"],
    ["中", "文", "\u2028", "\u2029", "\ufeff", "\ue000", "\uf8ff", "\ufffd", "\uffff"],
    ["\U0001F600", "\U00010000", "\U0010FFFF", "\U0001D11E", "\U00020000"],
]
LONE = ["\ud800", "\udbff", "\udc00", "\udfff", "\ud83d"]


def rand_text(max_len, allow_lone):
    n = rng.randint(0, max_len)
    out = []
    for _ in range(n):
        r = rng.random()
        if allow_lone and r < 0.03:
            out.append(rng.choice(LONE))
        else:
            out.append(rng.choice(rng.choice(ALPHABETS)))
    return "".join(out)


def rand_float():
    r = rng.random()
    if r < 0.05:
        return rng.choice([math.nan, math.inf, -math.inf])
    if r < 0.10:
        return rng.choice([0.0, -0.0, 1e16, 1e15, 1e-5, 1e-4, 5e-324, 1.7976931348623157e308, 0.1 + 0.2])
    if r < 0.5:
        while True:
            x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if math.isfinite(x):
                return x
    return round(rng.uniform(-1e4, 1e4), rng.randint(0, 6))


def rand_int():
    r = rng.random()
    if r < 0.1:
        return rng.choice([0, -1, 2**63 - 1, -(2**63)])
    if r < 0.4:
        return rng.randint(-(2**63), 2**63 - 1)
    return rng.randint(-1000, 1000)


def rand_scalar(allow_lone):
    r = rng.random()
    if r < 0.08:
        return None
    if r < 0.16:
        return rng.random() < 0.5
    if r < 0.40:
        return rand_int()
    if r < 0.65:
        return rand_float()
    return rand_text(8, allow_lone)


def rand_tree(depth, allow_lone):
    r = rng.random()
    if depth >= 3 or r < 0.35:
        return rand_scalar(allow_lone)
    n = rng.choice([0, 1, 2, 3, 4])
    if r < 0.65:
        return [rand_tree(depth + 1, allow_lone) for _ in range(n)]
    d = {}
    for _ in range(n):
        d[rand_text(4, allow_lone)] = rand_tree(depth + 1, allow_lone)
    return d


def has_unwritable(v):
    if isinstance(v, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in v)
    if isinstance(v, list):
        return any(has_unwritable(x) for x in v)
    if isinstance(v, dict):
        return any(has_unwritable(k) or has_unwritable(x) for k, x in v.items())
    return False


def utf16_key(text):
    return text.encode("utf-16-be", "surrogatepass")


def utf16_sorted(v):
    if isinstance(v, list):
        return [utf16_sorted(x) for x in v]
    if isinstance(v, dict):
        return {k: utf16_sorted(v[k]) for k in sorted(v, key=utf16_key)}
    return v


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    lines = []
    # Keys whose UTF-16 order differs from their code-point order.
    fixed = [{"\ue000": 1, "\U0001F600": 2, "\uffff": [3, {"\U00010000": 4, "\uf8ff": 5, "z": 6}], "a": {}}]
    for i in range(TREES + len(fixed)):
        tree = fixed[i] if i < len(fixed) else rand_tree(0, allow_lone=(i % 5 == 4))
        if i % 3 == 0 and not isinstance(tree, (list, dict)):
            tree = {"k": tree, "": [], "x": {}}
        compact = None
        if not has_unwritable(tree):
            compact = json.dumps(tree, ensure_ascii=False, separators=(",", ":"))
        row = [
            json.dumps(tree),
            json.dumps(tree, indent=1),
            json.dumps(utf16_sorted(tree), separators=(",", ":")),
            json.dumps(utf16_sorted(tree), indent=2),
            compact,
        ]
        lines.append(json.dumps(row))
    with open(os.path.join(here, "pyjson_trees.jsonl"), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
