// Timed rounds of ONNX Runtime predictions for bench_peers.py, over standard
// input and output:
//   node ort_rounds.js <model.onnx> <inputs.json> <threads>
// inputs.json lists the model's inputs, [{"name", "dtype", "shape", "file"}],
// each file the raw little-endian elements. Every line "N" read runs N
// predictions one after another and answers one line of their latencies in
// seconds; "dump <file>" writes the first output of one prediction there as
// raw float32. The first line written is "ready" once the session is built.
'use strict';
const fs = require('fs');
const readline = require('readline');
const ort = require('onnxruntime-node');

async function main() {
  const [model, inputsPath, threads] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
  });
  const arrays = {Float32Array, Int32Array, BigInt64Array};
  const kinds = {float32: ['float32', 'Float32Array'], int32: ['int32', 'Int32Array'], int64: ['int64', 'BigInt64Array']};
  const feeds = {};
  for (const d of JSON.parse(fs.readFileSync(inputsPath, 'utf8'))) {
    const bytes = fs.readFileSync(d.file);
    const [type, arrayName] = kinds[d.dtype];
    const copy = new Uint8Array(bytes.length);
    copy.set(bytes);
    feeds[d.name] = new ort.Tensor(type, new arrays[arrayName](copy.buffer), d.shape);
  }
  process.stdout.write('ready\n');
  const lines = readline.createInterface({input: process.stdin});
  for await (const line of lines) {
    if (line.startsWith('dump ')) {
      // The first output of one prediction, as raw float32, to the file named.
      const result = await session.run(feeds);
      const first = result[session.outputNames[0]];
      fs.writeFileSync(line.slice(5).trim(), Buffer.from(first.data.buffer, first.data.byteOffset, first.data.byteLength));
      process.stdout.write('dumped\n');
      continue;
    }
    const n = Number(line.trim());
    if (!(n > 0)) break;
    const times = [];
    for (let i = 0; i < n; ++i) {
      const start = process.hrtime.bigint();
      await session.run(feeds);
      times.push(Number(process.hrtime.bigint() - start) * 1e-9);
    }
    process.stdout.write(times.join(' ') + '\n');
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
