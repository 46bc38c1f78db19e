#!/usr/bin/python3
"""Writes pyformat_cases.txt: Python's number text for seeded random doubles.

One case per line, fields separated by one blank, doubles as 16 hex digits of
their IEEE 754 bits (big-endian order of the 64-bit word):
  r <bits> <repr(x)>                         finite x only
  f <bits> <d> <'%.*f' % (d, x)> <format(x, ',.{d}f')>
  g <bits> <'%g' % x>
  p <bits> <d> <format(x, '.{d}%')>
  n <bits> <n> <bits of round(x, n)>          the recipe roundedDecimal documents

Run: /usr/bin/python3 make_pyformat_oracle.py  (writes beside this script)
"""
import math
import os
import random
import struct

SEED = 1108
rng = random.Random(SEED)


def bits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def random_finite():
    while True:
        x = from_bits(rng.getrandbits(64))
        if math.isfinite(x):
            return x


def random_moderate(max_exp):
    """A double with a random mantissa and a binary exponent in [-60, max_exp]."""
    m = rng.getrandbits(52) | (1 << 52)
    e = rng.randint(-60, max_exp) - 52
    x = math.ldexp(m, e)
    return -x if rng.random() < 0.5 else x


def decimalish():
    """Short decimals and binary fractions, where ties and carries happen."""
    r = rng.random()
    if r < 0.3:
        x = rng.randint(0, 10**6) / 2 ** rng.randint(0, 12)          # exact binary ties
    elif r < 0.6:
        x = round(rng.uniform(0, 10 ** rng.randint(0, 9)), rng.randint(0, 6))
    elif r < 0.8:
        x = float(rng.choice([9, 99, 999, 9999, 99999, 999999, 9999999])) + rng.choice([0.5, 0.49, 0.51, 0.95, 0.995])
    else:
        x = 10.0 ** rng.randint(-8, 22) * rng.choice([1, 0.99999949, 0.9999995, 0.99999951, 1.0000005, 5, 9.9999995])
    return -x if rng.random() < 0.3 else x


SPECIALS = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e16, 1e15,
            9999999999999998.0, 1e-4, 1e-5, 0.0001, 0.00001, 1.5e300, 100.0, 0.1 + 0.2, 0.125, 0.375, 2.675,
            0.5, 1.5, 2.5, 999.5, 1234567.891, 123456.0, 1234567.0, 999999.5, -2.5e-7, 0.1234, 1e22, 1e23,
            123456789012345678.0, 0.1, 1 / 3, 2 / 3, 9.5, 10.5, 0.05, 0.15, 0.25, 0.35]
NONFINITE = [math.nan, math.inf, -math.inf]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = []
    # repr
    reprs = SPECIALS + [random_finite() for _ in range(900)] + [decimalish() for _ in range(300)]
    reprs += [from_bits(rng.getrandbits(52)) for _ in range(60)]              # subnormals
    reprs += [random_moderate(60) for _ in range(200)]
    for x in reprs:
        out.append("r %s %s" % (bits(x), repr(x)))
    # fixed point, with and without grouping
    fixed = [(x, d) for x in SPECIALS + NONFINITE for d in (0, 1, 2, 6)]
    fixed += [(decimalish(), rng.randint(0, 6)) for _ in range(400)]
    fixed += [(random_moderate(75), rng.randint(0, 10)) for _ in range(250)]
    fixed += [(random_finite() % 1e-3, rng.randint(0, 20)) for _ in range(40)]  # small values, many decimals
    fixed += [(1.7976931348623157e308, 2), (-1e300, 0), (5e-324, 330)]
    for x, d in fixed:
        out.append("f %s %d %s %s" % (bits(x), d, "%.*f" % (d, x), format(x, ",.%df" % d)))
    # %g
    gs = SPECIALS + NONFINITE + [random_finite() for _ in range(400)] + [decimalish() for _ in range(300)]
    gs += [random_moderate(40) for _ in range(150)]
    for x in gs:
        out.append("g %s %s" % (bits(x), "%g" % x))
    # percent
    ps = [(x, d) for x in SPECIALS[:20] + NONFINITE for d in (0, 1, 2)]
    ps += [(rng.random() * rng.choice([1, 0.01, 10]), rng.randint(0, 4)) for _ in range(150)]
    ps += [(decimalish() / 100, rng.randint(0, 3)) for _ in range(100)]
    for x, d in ps:
        out.append("p %s %d %s" % (bits(x), d, format(x, ".%d%%" % d)))
    # round(x, n)
    rs = [(x, n) for x in SPECIALS for n in (-2, 0, 1, 2, 3)]
    rs += [(decimalish(), rng.randint(-3, 8)) for _ in range(250)]
    rs += [(random_moderate(70), rng.randint(-20, 20)) for _ in range(100)]
    for x, n in rs:
        out.append("n %s %d %s" % (bits(x), n, bits(round(x, n))))
    with open(os.path.join(here, "pyformat_cases.txt"), "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
