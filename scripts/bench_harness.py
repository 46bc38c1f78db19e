"""The harness section of scripts/bench-peers: the record's throughput over a
bare prediction loop's, for every Core ML variant of a workload pack.

Each round measures every variant twice, back to back and in alternating
order: once by the measuring worker on the job a benchmark run sends it (the
figure its record keeps: the attempt's "ips", from the plug-in's timed loop
through the engine interface), and once by the bare loop
(velkora_platform_coreml_loop: the same model compiled through platform/coreml
and the CPU runtime's predict in a loop on the same inputs, with the same
seconds and counts). Prints a line per variant with min/median/max over the
rounds to standard error and the ratio lines to standard output.

It takes scripts/bench-peers' arguments and ignores those of the other
sections: --rounds, --workload and --precision (both repeatable) choose what
it measures; --threads sets both sides' OpenMP threads (on a loaded machine,
fewer threads than processors keep a descheduled thread from stalling every
parallel region, which would swamp the difference measured). Run alone,
after a release build and with the default pack made:

  /usr/bin/python3 scripts/bench_harness.py --stage build/release/stage \
      --bench build/release/bench --pack build/release/default_pack [--rounds N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

PREFIX = "\x1eVKR "


def coreml_variants(pack):
    manifest = json.load(open(os.path.join(pack, "manifest.json")))
    for w in manifest["workloads"]:
        for v in w["variants"]:
            if v["format"] == "coreml":
                yield w["id"], v["id"], v["precision"]


def worker_ips(stage, pack, data, job, log):
    """The attempt's ips of one job, measured by a fresh worker as a run's own."""
    worker = subprocess.Popen([os.path.join(stage, "velkora-worker"), "worker", "--workloads", pack, "--data", data],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        sent = False
        for line in worker.stdout:
            if not line.startswith(PREFIX):
                continue
            message = json.loads(line[len(PREFIX):])
            kind = message.get("type")
            if kind == "ready" and not sent:
                worker.stdin.write(PREFIX + json.dumps(dict(job, type="job"), separators=(",", ":")) + "\n")
                worker.stdin.flush()
                sent = True
            elif kind == "done":
                stats = message["stats"]
                if "ips" not in stats:
                    raise RuntimeError(f"{job['variant_id']}: {stats.get('error', 'no ips in the stats')}")
                return stats["ips"]
            elif kind in ("error", "fatal", "stopped"):
                raise RuntimeError(f"{job['variant_id']}: the worker answered {kind}: {message.get('message', '')}")
        raise RuntimeError(f"{job['variant_id']}: the worker ended without an answer")
    finally:
        try:
            worker.stdin.write(PREFIX + '{"type":"quit"}\n')
            worker.stdin.close()
        except OSError:
            pass
        worker.wait()


def loop_ips(bench, pack, variant, cfg, warmup):
    out = subprocess.run([os.path.join(bench, "velkora_platform_coreml_loop"), "--workloads", pack, "--variant", variant,
                          "--min-seconds", str(cfg["min_seconds"]), "--min-iters", str(cfg["min_iters"]),
                          "--warmup", str(warmup), "--rotate", str(cfg["rotate_k"])],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def spread(values):
    return f"min {min(values):.3f} median {statistics.median(values):.3f} max {max(values):.3f}"


def main():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--stage", required=True)
    p.add_argument("--bench", required=True)
    p.add_argument("--pack", required=True)
    p.add_argument("--data", help="the workers' data folder and log (default: a temporary folder)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--full", action="store_true", help="the measurement of a full run instead of a quick one")
    p.add_argument("--workload", action="append", help="only these workloads")
    p.add_argument("--precision", action="append", help="only these precisions")
    p.add_argument("--threads", type=int, help="OpenMP threads of both sides (default: as a run has them)")
    p.add_argument("--variants", default="", help="comma-separated variant ids (default: every Core ML variant)")
    a, _ = p.parse_known_args()  # the other sections' arguments
    if a.rounds < 1:
        sys.exit("bench_harness: --rounds takes a positive count")
    if a.threads is not None:
        if a.threads < 1:
            sys.exit("bench_harness: --threads takes a positive count")
        os.environ["OMP_NUM_THREADS"] = str(a.threads)  # inherited by the workers and the loops
    if a.data is None:
        with tempfile.TemporaryDirectory(prefix="velkora-harness.") as data:
            a.data = data
            measure(a)
    else:
        measure(a)


def measure(a):
    # A benchmark run's measurement (velkora_host's benchmarkRunConfig). The
    # harness calls the model 1 + (warmup - 1) times before the engine's own
    # warm-up of `warmup` calls: the bare loop warms up as long.
    cfg = {"min_seconds": 2.0 if a.full else 1.0, "min_iters": 30 if a.full else 10, "max_iters": 20000,
           "warmup_iters": 10 if a.full else 3, "probes": "none", "eval": True, "rotate_k": 8}
    warmup = 2 * cfg["warmup_iters"]
    wanted = set(filter(None, a.variants.split(",")))
    variants = [v for v in coreml_variants(a.pack) if (not wanted or v[1] in wanted) and
                (not a.workload or v[0] in a.workload) and (not a.precision or v[2] in a.precision)]
    if not variants:
        sys.exit("bench_harness: no Core ML variant to measure")

    runs = {v: [] for v in variants}  # (record ips, bare ips, layer ips) per round
    with open(os.path.join(a.data, "worker.log"), "a") as log:
        for r in range(a.rounds):
            print(f"harness round {r + 1} of {a.rounds}, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}",
                  file=sys.stderr, flush=True)
            for i, (workload, variant, precision) in enumerate(variants):
                job = {"backend": "coreml", "target": "coreml:cpu", "workload": workload, "variant_id": variant,
                       "cfg": cfg, "rival_variant_id": None}
                try:
                    if (r + i) % 2 == 0:
                        record = worker_ips(a.stage, a.pack, a.data, job, log)
                        loop = loop_ips(a.bench, a.pack, variant, cfg, warmup)
                    else:
                        loop = loop_ips(a.bench, a.pack, variant, cfg, warmup)
                        record = worker_ips(a.stage, a.pack, a.data, job, log)
                except (RuntimeError, subprocess.CalledProcessError) as e:
                    detail = e.stderr.strip() if isinstance(e, subprocess.CalledProcessError) else str(e)
                    print(f"harness {variant}: round {r + 1} not measured: {detail}", file=sys.stderr, flush=True)
                    continue
                bare, layer = loop["bare"]["ips"], loop["layer"]["ips"]
                runs[(workload, variant, precision)].append((record, bare, layer))
                print(f"harness {variant}: round {r + 1}: record {record:.3f} bare {bare:.3f} layer {layer:.3f} inf/s "
                      f"(record/bare {record / bare:.3f})", file=sys.stderr, flush=True)

    runs = {v: rows for v, rows in runs.items() if rows}
    for (workload, variant, precision), rows in runs.items():
        record = [x / b for x, b, _ in rows]
        layer = [c / b for _, b, c in rows]
        bare = statistics.median(b for _, b, _ in rows)
        print(f"harness {workload} {precision}: record/bare {spread(record)}; layer/bare {spread(layer)}; "
              f"bare median {bare:.2f} inf/s; {len(rows)} rounds", file=sys.stderr)
    for (workload, variant, precision), rows in runs.items():
        print(f"ratio harness {workload} {precision} {statistics.median(x / b for x, b, _ in rows):.3f}")


if __name__ == "__main__":
    main()
