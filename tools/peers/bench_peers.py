#!/usr/bin/python3
"""Our runtime against ONNX Runtime on the pack's networks, side by side.

    bench_peers.py --pack <pack folder> --bench <velkora_cpu_runtime_bench>
                   --node-modules <folder holding onnxruntime-node> --work <folder>
                   [--workload <id>]... [--rounds R] [--per-round K] [--threads T]
                   [--precision <p>]... [--baseline-bench <another build's bench>]

Every network is exported to ONNX from its fp16 Core ML variant (its weights
are the pack's numbers exactly; export_onnx.py decodes them to float32), and
checked against the pack's float64 reference. Then our runtime runs each
Core ML variant (one process per variant, velkora_cpu_runtime_bench rounds)
and ONNX Runtime the ONNX model (fp32), all kept loaded, in interleaved
rounds: every round each of them makes K predictions of batch 1, the order
turning from round to round. Rounds whose summed latency is in the lower
half are the quiet ones; each side's figure is the median latency over its
quiet rounds. Both runtimes use T threads (default: every processor).
Ends with one line per pair:
    ratio <network> <precision> <our throughput over ONNX Runtime's fp32>
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import zipfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


class Server:
    """A process answering timed rounds on its standard input and output."""

    def __init__(self, label, argv, env=None):
        self.label = label
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise SystemExit("%s did not start (%r)" % (label, line))

    def round(self, n):
        self.proc.stdin.write("%d\n" % n)
        self.proc.stdin.flush()
        return [float(t) for t in self.proc.stdout.readline().split()]

    def close(self):
        self.proc.stdin.write("0\n")
        self.proc.stdin.close()
        self.proc.wait()


def onnx_inputs(npz, work, wid):
    """Raw files and a description of the workload's inputs for ort_rounds.js."""
    desc = []
    with np.load(npz) as arrays:
        for name in arrays.files:
            a = np.ascontiguousarray(arrays[name])
            path = os.path.join(work, "%s.%s.bin" % (wid, name))
            a.tofile(path)
            desc.append({"name": name, "dtype": str(a.dtype), "shape": list(a.shape), "file": path})
    path = os.path.join(work, wid + ".inputs.json")
    with open(path, "w") as f:
        json.dump(desc, f)
    return path


def snr_db(got, want):
    noise = float(np.sum((got.astype(np.float64) - want) ** 2))
    signal = float(np.sum(want.astype(np.float64) ** 2))
    return 120.0 if noise == 0 else 10 * np.log10(signal / noise)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pack", required=True)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--node-modules", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--workload", action="append")
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--per-round", type=int, default=10)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--baseline-bench", help="another build's velkora_cpu_runtime_bench, run alongside (before/after)")
    ap.add_argument("--precision", action="append", help="only these Core ML variants")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    with open(os.path.join(a.pack, "manifest.json")) as f:
        manifest = json.load(f)
    wanted = a.workload or ["mobilenet_v3", "resnet50", "deeplabv3"]
    env = dict(os.environ, NODE_PATH=a.node_modules)
    ours_env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))  # the processors our runtime may use
    ratios = []
    for w in manifest["workloads"]:
        if w["id"] not in wanted:
            continue
        wid = w["id"]
        variants = [v for v in w["variants"] if v["format"] == "coreml"]
        source = next(v for v in variants if v["precision"] == "fp16")
        if a.precision:
            variants = [v for v in variants if v["precision"] in a.precision]
        model = os.path.join(a.work, wid + ".onnx")
        subprocess.run([sys.executable, os.path.join(HERE, "export_onnx.py"), os.path.join(a.pack, source["path"]), model],
                       check=True)
        inputs = onnx_inputs(os.path.join(a.pack, w["inputs"]), a.work, wid)
        ort = Server("onnxruntime", ["node", os.path.join(HERE, "ort_rounds.js"), model, inputs, str(a.threads)], env)
        out = os.path.join(a.work, wid + ".ort.bin")
        ort.proc.stdin.write("dump %s\n" % out)
        ort.proc.stdin.flush()
        ort.proc.stdout.readline()
        with np.load(os.path.join(a.pack, w["reference"])) as ref:
            want = ref[ref.files[0]]
        print("%s: ONNX export against the reference: %.1f dB" % (wid, snr_db(np.fromfile(out, np.float32).reshape(want.shape), want)))
        servers = [ort]
        for v in variants:
            args = ["rounds", os.path.join(a.pack, v["path"]), os.path.join(a.pack, w["inputs"])]
            servers.append(Server(v["precision"], [a.bench] + args, ours_env))
            if a.baseline_bench:
                servers.append(Server(v["precision"] + "@baseline", [a.baseline_bench] + args, ours_env))
        for s in servers:  # warm up
            s.round(max(2, a.per_round // 2))
        medians = {s.label: [] for s in servers}
        for r in range(a.rounds):
            for s in servers[r % len(servers):] + servers[:r % len(servers)]:
                medians[s.label].append(statistics.median(s.round(a.per_round)))
        for s in servers:
            s.close()
        best = {k: min(v) for k, v in medians.items()}
        load = [sum(medians[k][r] / best[k] for k in medians) for r in range(a.rounds)]
        quiet = sorted(range(a.rounds), key=lambda r: load[r])[: max(1, (a.rounds + 1) // 2)]
        peer = statistics.median(medians["onnxruntime"][r] for r in quiet)
        print("%s: ONNX Runtime fp32 %.2f ms (median of %d quiet rounds of %d, %d predictions each)"
              % (wid, peer * 1e3, len(quiet), a.rounds, a.per_round))
        for s in servers[1:]:
            ours = statistics.median(medians[s.label][r] for r in quiet)
            each = sorted(medians["onnxruntime"][r] / medians[s.label][r] for r in quiet)
            print("%s %s: ours %.2f ms, ratio %.3f (per quiet round min %.3f median %.3f max %.3f)"
                  % (wid, s.label, ours * 1e3, peer / ours, each[0], statistics.median(each), each[-1]))
            if not s.label.endswith("@baseline"):
                ratios.append("ratio %s %s %.3f" % (wid, s.label, peer / ours))
    for line in ratios:
        print(line)


if __name__ == "__main__":
    main()
