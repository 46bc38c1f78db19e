#!/usr/bin/python3
"""Latency statistics of fixed latency lists, computed with NumPy and
Python's own float arithmetic; written to latency_oracle.json for
latency_test.cpp. Run: /usr/bin/python3 make_latency_oracle.py"""
import json
import math
import os

import numpy as np


def latency_stats(lat):
    a = np.asarray(lat, dtype=np.float64)
    ms = a * 1000.0
    n = len(a)
    mean = float(np.mean(a))
    b = max(1, n // 3)
    first = float(np.mean(a[:b]))
    last = float(np.mean(a[-b:]))
    lo = float(np.min(ms))
    hi = float(np.percentile(ms, 99))
    if not hi > lo and not math.isnan(hi):
        hi = lo + max(0.01 * lo, 0.001)
    clamped = np.clip(ms, lo, hi)
    counts, _ = np.histogram(clamped, bins=24, range=(lo, hi))
    peak = int(counts.max()) or 1
    hist = [round(int(c) / peak, 3) for c in counts]
    timeline = None
    if n >= 4:
        timeline = [round(float(np.mean(c)), 4) for c in np.array_split(ms, min(n, 40))]
    sustain = first / last * 100 if last > 0 else 100.0
    return {
        "iterations": n,
        "avg_ms": mean * 1000,
        "std_ms": float(np.std(a)) * 1000,
        "median_ms": float(np.median(ms)),
        "p95_ms": float(np.percentile(ms, 95)),
        "p99_ms": float(np.percentile(ms, 99)),
        "best_ms": lo,
        "ips": 1 / mean,
        "sustain_pct": sustain,
        "lat_hist": hist,
        "hist_lo": lo,
        "hist_hi": hi,
        "timeline_ms": timeline,
    }


def burst_and_drift(lat):
    med = float(np.median(lat))
    elapsed = 0.0
    window, wsum, burst, meds = [], 0.0, [], []
    for p in lat:
        if elapsed < 0.4:
            burst.append(p)
        window.append(p)
        wsum += p
        if wsum >= 0.25:
            s = sorted(window)
            k = len(s)
            meds.append(s[k // 2] if k % 2 else (s[k // 2 - 1] + s[k // 2]) / 2)
            window, wsum = [], 0.0
        elapsed += p
    drift = max(meds) / med if len(meds) >= 2 and med > 0 else 1.0
    return float(np.median(burst)) * 1000, drift


def cases():
    rng = np.random.default_rng(20261221)
    yield "one latency of 2 ms", [0.002]
    yield "all equal 0.05 ms", [0.00005] * 7
    yield "three latencies", [0.003, 0.001, 0.002]
    yield "100 latencies", [float(x) for x in rng.uniform(0.001, 0.004, 100)]
    yield "0.1 s each", [0.1] * 12
    slow = [0.01] * 60 + [0.03] * 30
    yield "slows down at the end", slow
    yield "1000 skewed", [float(x) for x in rng.lognormal(-6.0, 0.5, 1000)]


def main():
    out = []
    for name, lat in cases():
        burst, drift = burst_and_drift(lat)
        out.append({"name": name, "latencies": lat, "stats": latency_stats(lat), "burst_ms": burst, "drift": drift})
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "latency_oracle.json"), "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
