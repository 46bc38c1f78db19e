#!/usr/bin/python3
"""Geometric means of delivered TOPS, as the scoring computes them:
exp of the mean natural logarithm of the positive values.

Writes scoring_oracle.txt: one case per line, the inputs (Python float
reprs, blank-separated), " -> " and the expected mean's repr.
"""
import math
import random

cases = [
    [2.0, 8.0],
    [1.5, 2.5, 3.5],
    [0.1, 0.2, 0.30000000000000004],
    [123.456, 7.89, 0.0123, 45.6, 9999.5],
]
rng = random.Random(20261221)
for n in (4, 7, 12):
    cases.append([rng.uniform(0.01, 500.0) for _ in range(n)])

with open("scoring_oracle.txt", "w") as out:
    for values in cases:
        mean = math.exp(sum(math.log(v) for v in values) / len(values))
        out.write(" ".join(repr(v) for v in values) + " -> " + repr(mean) + "\n")
