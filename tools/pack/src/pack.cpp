/*
 * Turns a fixed list of seeded synthetic networks into a pack: a folder with inputs,
 * float64-computed references, evaluation sets, model files in several precisions and a manifest
 * that pins them by SHA-256. plans() describes each workload, with closures that build its graph
 * and draw its samples; generatePack runs them, lets calibrate supply the int8 ranges that
 * writeModel needs, and writes the manifest last. The PackResult it returns carries the component
 * list onward: writeObjects fills in the gzip sizes and hashes, so it must run before
 * componentTable or embeddedSource is to show them. placeGenerated and placePack put a finished
 * pack into the store, under a folder named after the manifest's hash.
 */
#include "pack.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "networks.hpp"
#include "objects.hpp"
#include "reference.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/zip.hpp"

namespace velkora::pack {

namespace fs = std::filesystem;

namespace {

// Written into the exporter record of each MLX archive and into the manifest's exporters entry, so
// a change here alters both the archive hashes and the manifest hash, and with it the store folder
// name.
constexpr const char* kMlxVersion = "0.32.2";

struct VariantPlan {
  std::string format;
  std::string precision;
  // Reaches the manifest as an explicit false; a validated variant simply has no such key.
  bool validated = true;
};

// One inference's inputs: as the workload's inputs archive holds them, as the
// evaluation archive holds them (leading sample axis of 1), and as the
// float64 reference reads them.
struct Sample {
  std::vector<std::pair<std::string, NDArray>> inputs;
  std::vector<std::pair<std::string, NDArray>> evalInputs;
  std::vector<std::pair<std::string, Array64>> net;
};

struct WorkloadPlan {
  // The id is also the workload's subfolder, the stem of its model file names, the prefix of its
  // variant ids and part of the seed tags for its samples, so renaming one changes the generated
  // data too. The tier is written for kind "peak" alone.
  std::string id, name, kind = "network", tier = "standard", category, outputKind, download = "bundled";
  bool scored = true;
  Map gate;
  // Rows, width and layers of a peak workload. Its presence also makes generatePack compute the
  // manifest's flops from these three numbers instead of taking the count from the evaluator.
  std::optional<std::vector<std::int64_t>> shape;
  std::optional<std::int64_t> tokens;
  // Both closures hold copies of what they need, because they run after plans() has returned and
  // its locals are gone.
  std::function<Graph()> build;
  std::function<Sample(Rng&)> sample;
  std::int64_t evalN = 0;
  std::int64_t calibrationN = 4;  // samples the a8w8 activation scales are calibrated on
  std::optional<Map> preprocess;
  bool segmentation = false;  // evaluation reference: per-pixel class labels
  bool sampleAxis = false;    // outputs have no batch axis: evaluation stacks them on a new one
  std::vector<VariantPlan> variants;
};

// Widens the values to double and records whether they came from a non-float type, since token ids
// and masks can no longer be told from real numbers once they are doubles.
Array64 toArray64(const NDArray& a) {
  Array64 r;
  r.shape = a.shape();
  r.v = a.toFloat64List();
  r.integer = !a.dtype().isFloat();
  return r;
}

// Rounds the float64 results to the float32 form in which references are stored; the integer flag
// is dropped.
NDArray toFloat32(const Array64& a) {
  std::vector<float> v(a.v.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(a.v[i]);
  return NDArray(DType::float32, a.shape, std::move(v));
}

// Arrays of equal shapes with a leading axis of 1, joined along that axis.
NDArray joinSamples(const std::vector<NDArray>& parts) {
  // Appending the raw bytes is enough because the leading axis varies slowest: three parts of
  // shape {1, 4} become {3, 4} with their values in order. The parts must agree in type and shape,
  // as the first one decides both, and an empty list throws from at(0).
  Shape shape = parts.at(0).shape();
  shape[0] = static_cast<std::int64_t>(parts.size());
  std::vector<std::uint8_t> bytes;
  for (const auto& p : parts) bytes.insert(bytes.end(), p.bytes().begin(), p.bytes().end());
  return NDArray(parts[0].dtype(), shape, ArrayStorage::adopt(std::move(bytes)));
}

// Gives an array without a batch axis the leading 1 that joinSamples overwrites with the sample
// count; {8, 32} becomes {1, 8, 32}.
NDArray withSampleAxis(const NDArray& a) {
  Shape s = a.shape();
  s.insert(s.begin(), 1);
  return a.reshape(s);
}

// One definition for two uses: imageSampler applies it to make the model input, and the manifest
// hands it to whoever evaluates the raw uint8 images, so the two must not drift apart. The means
// and deviations pass through float first, so the manifest shows the float32 values widened to
// double rather than the short decimals.
Map imagePreprocess() {
  List mean, sd;
  for (float f : {0.485f, 0.456f, 0.406f}) mean.emplace_back(static_cast<double>(f));
  for (float f : {0.229f, 0.224f, 0.225f}) sd.emplace_back(static_cast<double>(f));
  return Map{{"layout", Value("nchw")}, {"scale", Value(0.00392156862745098)}, {"mean", Value(mean)}, {"std", Value(sd)}};
}

std::function<Sample(Rng&)> imageSampler(std::int64_t r) {
  return [r](Rng& rng) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(r * r * 3));
    // A smooth gradient with noise: images with structure, not pure noise.
    for (std::int64_t y = 0; y < r; ++y)
      for (std::int64_t x = 0; x < r; ++x)
        for (std::int64_t c = 0; c < 3; ++c) {
          // Column weights 1, 2, 3 and row weights 3, 2, 1 over the channels add up to 4, so after
          // the division the base stays below 255. With r = 32 at x = y = 31, channel 0 gives (247
          // + 741) / 4 = 247.
          const auto base = (x * (c + 1) * 255 / r + y * (3 - c) * 255 / r) / 4;
          // The noise may carry the sum past a byte, and the modulo wraps it: 247 + 100 = 347 is
          // stored as 91. The index is that of interleaved channels, matching the {1, r, r, 3}
          // shape below.
          px[static_cast<std::size_t>((y * r + x) * 3 + c)] = static_cast<std::uint8_t>((base + rng.uniformInt(0, 127)) % 256);
        }
    NDArray u8(DType::uint8, {1, r, r, 3}, std::move(px));
    // The float reference reads these float32 values, not a more exact preprocessing, so that it
    // starts from the same numbers as the model under test. The evaluation set keeps the raw bytes
    // instead.
    NDArray f32 = preprocessImages(u8, imagePreprocess());
    Sample s;
    s.inputs = {{"image", f32}};
    s.evalInputs = {{"image", u8}};
    s.net = {{"image", toArray64(f32)}};
    return s;
  };
}

// Draws integers and scales them by a power of two. Spread 16 with exponent -4 gives multiples of
// 1/16 from -1 to 1, which float16 and bfloat16 hold exactly, so casting such an input to a lower
// precision adds no error of its own.
NDArray gridFloats(Rng& rng, const Shape& shape, int spread, int exp) {
  std::vector<float> v(static_cast<std::size_t>(elementsOf(shape)));
  for (auto& x : v) x = std::ldexp(static_cast<float>(rng.uniformInt(-spread, spread)), exp);
  return NDArray(DType::float32, shape, std::move(v));
}

std::function<Sample(Rng&)> peakSampler(std::int64_t rows, std::int64_t width) {
  return [rows, width](Rng& rng) {
    // Rows are the leading axis here and there is no batch axis, hence the extra axis on the
    // evaluation copy.
    NDArray x = gridFloats(rng, {rows, width}, 16, -4);
    Sample s;
    s.inputs = {{"x", x}};
    s.evalInputs = {{"x", withSampleAxis(x)}};
    s.net = {{"x", toArray64(x)}};
    return s;
  };
}

std::function<Sample(Rng&)> encoderSampler(std::int64_t vocab, std::int64_t t) {
  return [vocab, t](Rng& rng) {
    // Both arrays start as zeros, so positions past the valid length are already padding with mask
    // 0.
    std::vector<std::int32_t> ids(static_cast<std::size_t>(t), 0), mask(static_cast<std::size_t>(t), 0);
    // At most a quarter of the sequence is padding: with t = 128 the valid length lies between 96
    // and 128.
    const std::int64_t valid = t - rng.uniformInt(0, t / 4);
    for (std::int64_t i = 0; i < valid; ++i) {
      // The first id is fixed at 1 and the others are drawn from 2 upwards, so neither the padding
      // id 0 nor the leading id 1 turns up among them.
      ids[static_cast<std::size_t>(i)] = i == 0 ? 1 : static_cast<std::int32_t>(rng.uniformInt(2, vocab - 1));
      mask[static_cast<std::size_t>(i)] = 1;
    }
    NDArray a(DType::int32, {1, t}, std::move(ids)), m(DType::int32, {1, t}, std::move(mask));
    Sample s;
    s.inputs = {{"input_ids", a}, {"attention_mask", m}};
    s.evalInputs = s.inputs;
    s.net = {{"input_ids", toArray64(a)}, {"attention_mask", toArray64(m)}};
    return s;
  };
}

// With past = 0 the sample has token ids alone; otherwise a key and a value array follow for each
// layer. Ids are drawn before the cache and the cache layer by layer, all from one generator, so
// reordering these draws changes the generated data.
std::function<Sample(Rng&)> decoderSampler(DecoderConfig c, std::int64_t t, std::int64_t past) {
  return [c, t, past](Rng& rng) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(t));
    for (auto& id : ids) id = static_cast<std::int32_t>(rng.uniformInt(0, c.vocab - 1));
    Sample s;
    NDArray a(DType::int32, {1, t}, std::move(ids));
    s.inputs.emplace_back("input_ids", a);
    for (std::int64_t l = 0; l < c.layers && past > 0; ++l)
      for (const char* kind : {"past_key_", "past_value_"})
        s.inputs.emplace_back(kind + std::to_string(l), gridFloats(rng, {1, c.kvHeads, past, c.dim / c.heads}, 24, -4));
    s.evalInputs = s.inputs;
    for (const auto& [name, arr] : s.inputs) s.net.emplace_back(name, toArray64(arr));
    return s;
  };
}

const Map& defaultGate() {
  static const Map gate{{"min_snr_db", Value(12.0)}, {"require_top1", Value(false)}};
  return gate;
}

// Lists the Core ML precisions first, then the MLX ones, an order that generatePack keeps in the
// manifest. Entries in the unvalidated set are spelled format.precision, as in "coreml.w4".
std::vector<VariantPlan> variantsOf(std::initializer_list<const char*> coreml, std::initializer_list<const char*> mlx,
                                    std::set<std::string> unvalidated = {}) {
  std::vector<VariantPlan> out;
  for (const char* p : coreml) out.push_back({"coreml", p, unvalidated.count(std::string("coreml.") + p) == 0});
  for (const char* p : mlx) out.push_back({"mlx", p, unvalidated.count(std::string("mlx.") + p) == 0});
  return out;
}

// The order of the calls below is the order of the workloads in the manifest. Tiny mode keeps the
// ids and shrinks the networks, so "peak_2048x2048x4" then holds an 8x32x4 network.
std::vector<WorkloadPlan> plans(const PackOptions& o) {
  const bool tiny = o.tiny;
  const std::uint64_t seed = o.seed;
  std::vector<WorkloadPlan> out;

  auto peak = [&](const char* id, std::int64_t rows, std::int64_t width, std::int64_t layers) {
    WorkloadPlan w;
    w.id = id;
    w.name = "Peak " + std::to_string(rows) + "x" + std::to_string(width) + "x" + std::to_string(layers);
    w.kind = "peak";
    w.category = "peak";
    // Dense output also subjects the a8w8 variant to the coding threshold in calibrate, just as it
    // does for segmentation.
    w.outputKind = "dense";
    w.scored = false;
    w.gate = Map{{"min_snr_db", Value(20.0)}};
    w.shape = std::vector<std::int64_t>{rows, width, layers};
    // Seeding by id keeps a workload's weights independent of its neighbours: generating a subset,
    // or adding another workload, leaves them as they were.
    const std::uint64_t s = seedFor(seed, id);
    w.build = [=] { return buildPeak(s, rows, width, layers); };
    w.sample = peakSampler(rows, width);
    w.evalN = 2;
    // Without this, joinSamples would treat the rows axis as the sample axis and overwrite its
    // length.
    w.sampleAxis = true;
    // Every precision the macOS bundle table lists; those beyond the
    // validated set are kept for development runs and reports.
    w.variants = variantsOf({"fp16", "a8w8", "w8", "w4", "lut4"}, {"fp16", "bf16", "w8", "w4"},
                            {"coreml.w8", "coreml.w4", "coreml.lut4", "mlx.w8", "mlx.w4"});
    out.push_back(std::move(w));
  };
  if (tiny) {
    peak("peak_2048x2048x4", 8, 32, 4);
    peak("peak_512x2048x8", 4, 32, 8);
  } else {
    peak("peak_2048x2048x4", 2048, 2048, 4);
    peak("peak_512x2048x8", 512, 2048, 8);
  }

  auto image = [&](const char* id, const char* name, const ImageConfig& c, std::int64_t evalN,
                   std::function<Graph(std::uint64_t, const ImageConfig&)> builder, bool segmentation) {
    WorkloadPlan w;
    w.id = id;
    w.name = name;
    w.category = "vision";
    w.outputKind = segmentation ? "dense" : "logits";
    // A segmentation's evaluation references are label maps, whose metrics
    // are "miou" and "pixel_agree" (no "snr_db"): its gate bounds the mean
    // IoU there and the share of agreeing pixel argmaxes against the logit
    // reference.
    w.gate = segmentation ? Map{{"min_argmax_agree", Value(0.95)}, {"min_miou", Value(0.9)}, {"require_top1", Value(false)}}
                          : defaultGate();
    const std::uint64_t s = seedFor(seed, id);
    w.build = [=] { return builder(s, c); };
    w.sample = imageSampler(c.resolution);
    w.evalN = evalN;
    w.preprocess = imagePreprocess();
    w.segmentation = segmentation;
    w.variants = variantsOf({"fp16", "a8w8", "w8"}, {"fp16"});
    out.push_back(std::move(w));
  };
  image("mobilenet_v3", "MobileNetV3-Large", tiny ? ImageConfig{32, 8, 10} : ImageConfig{}, tiny ? 4 : 16,
        buildMobileNetV3, false);
  image("resnet50", "ResNet-50", tiny ? ImageConfig{32, 16, 10} : ImageConfig{}, tiny ? 4 : 8, buildResNet50, false);
  // The DeepLab builder takes one more argument than the other image builders, so a lambda binds
  // it to fit the common signature.
  const std::int64_t aspp = tiny ? 16 : 256;
  image("deeplabv3", "DeepLabV3", tiny ? ImageConfig{32, 8, 5} : ImageConfig{512, 1, 21}, tiny ? 3 : 4,
        [aspp](std::uint64_t s, const ImageConfig& c) { return buildDeepLabV3(s, c, aspp); }, true);

  auto encoder = [&](const char* id, const char* name, const EncoderConfig& c, bool scored, const char* download,
                     std::int64_t evalN) {
    WorkloadPlan w;
    w.id = id;
    w.name = name;
    w.category = "text";
    w.outputKind = "embedding";
    w.scored = scored;
    w.download = download;
    w.gate = defaultGate();
    const std::uint64_t s = seedFor(seed, id);
    w.build = [=] { return buildEncoder(s, c); };
    w.sample = encoderSampler(c.vocab, c.tokens);
    w.evalN = evalN;
    w.variants = variantsOf({"fp16", "a8w8", "w8"}, {"fp16", "w8"});
    out.push_back(std::move(w));
  };
  encoder("granite_125m", "Text encoder 125M",
          tiny ? EncoderConfig{97, 32, 2, 4, 64, 16} : EncoderConfig{50265, 768, 12, 12, 3072, 128}, false,
          "on-demand", tiny ? 4 : 8);
  encoder("granite_30m", "Text encoder 30M",
          tiny ? EncoderConfig{89, 24, 2, 4, 48, 16} : EncoderConfig{50265, 384, 6, 12, 1536, 128}, true, "bundled",
          tiny ? 4 : 16);

  const DecoderConfig dc = tiny ? DecoderConfig{101, 32, 2, 4, 2, 48} : DecoderConfig{};
  // Prefill runs this many tokens with no cache; decode runs one token on a cache one shorter. At
  // full size that is 128 tokens against 1 + 127, so both end at the same sequence length.
  const std::int64_t prefill = tiny ? 16 : 128;
  auto decoder = [&](const char* id, const char* name, std::int64_t t, std::int64_t past, std::int64_t evalN) {
    WorkloadPlan w;
    w.id = id;
    w.name = name;
    w.category = "language";
    w.outputKind = "lm_logits";
    w.scored = false;
    w.download = "on-demand";
    w.gate = defaultGate();
    // The two workloads run the same network: one seed for both.
    const std::uint64_t s = seedFor(seed, "llm");
    w.build = [=] { return buildDecoder(s, dc, t, past); };
    w.sample = decoderSampler(dc, t, past);
    w.evalN = evalN;
    w.tokens = t;
    w.variants = variantsOf({"fp16", "a8w8", "w8", "w4"}, {"fp16", "w8", "w4"});
    out.push_back(std::move(w));
  };
  decoder("llm_prefill", tiny ? "Decoder LM prefill" : "Decoder LM prefill (128 tokens)", prefill, 0, tiny ? 3 : 4);
  decoder("llm_decode", "Decoder LM decode (1 token)", 1, prefill - 1, tiny ? 4 : 8);
  if (tiny)
    for (auto& w : out) w.calibrationN = 2;
  return out;
}

// The strings act, weights and text are for the manifest, while activation and encoding steer the
// graph writer. The values are filled by position in recipeFor, so the field order matters.
struct Recipe {
  std::string act, weights, activation, encoding, text;
};

// Called both when a model is written and when its manifest entry is made, so the two agree. For
// example, w8 gives fp16 activations on Core ML and fp32 on MLX, with int8 weights in both. An
// unknown precision throws instead of falling back to a default.
Recipe recipeFor(const std::string& format, const std::string& precision) {
  // Weight-only formats keep the engine's usual activations: fp16 on Core ML,
  // fp32 on MLX.
  const std::string wAct = format == "coreml" ? "fp16" : "fp32";
  if (precision == "fp16") return {"fp16", "fp16", "fp16", "float16", "weights float16, activations fp16"};
  if (precision == "bf16") return {"bf16", "bf16", "bf16", "bfloat16", "weights bfloat16, activations bf16"};
  if (precision == "a8w8")
    return {"int8", "int8", "int8", "int8",
            "weights int8 per output channel, activations int8 per tensor with calibrated ranges"};
  if (precision == "w8") return {wAct, "int8", wAct, "int8", "weights int8 per output channel, activations " + wAct};
  if (precision == "w4") return {wAct, "int4", wAct, "int4", "weights 4-bit blockwise, activations " + wAct};
  if (precision == "lut4") return {"fp16", "lut4", "fp16", "lut4", "weights 4-bit palette, activations fp16"};
  throw ArgumentError("no recipe for precision " + precision);
}

void writeBytes(const fs::path& path, const void* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw FileSystemError("cannot create", path.string(), errno);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  // Small writes may still sit in the stream's buffer, and an error on closing in the destructor
  // would go unnoticed. Flushing first makes the check below see it.
  out.flush();
  if (!out) throw FileSystemError("cannot write", path.string(), errno);
}

// Uncompressed size of a component: the file itself, or the sum over the files that packageFiles
// lists for a folder.
std::int64_t treeBytes(const fs::path& p) {
  if (!fs::is_directory(p)) return static_cast<std::int64_t>(fs::file_size(p));
  std::int64_t n = 0;
  for (const auto& f : packageFiles(p)) n += static_cast<std::int64_t>(fs::file_size(f.fullPath));
  return n;
}

List textList(const std::vector<std::string>& v) {
  List l;
  for (const auto& s : v) l.emplace_back(s);
  return l;
}

List intsList(const std::vector<std::int64_t>& v) {
  List l;
  for (auto x : v) l.emplace_back(x);
  return l;
}

// The calibration of a workload's a8w8 variants. For every value that a
// quantising node reads, its range is the one whose 8-bit codes (as the
// runtime forms them, FORMAT.md) code the calibration values with the least
// squared error: the observed [lo, hi] (widened to hold 0) shrunk by a common
// factor, so a long tail of rare large values is clipped rather than
// coarsening the step of every other value. In a workload whose output is
// dense (a class per pixel), a value whose best codes leave a ratio of signal
// to coding error below kDenseMinCodingSnrDb is not coded: the layers that
// read it keep float16 weights and run in float. Such values are long-tailed
// (gated, hard-swished), and with no pooling before the output to average
// their errors out, those errors pile up over the network's depth into
// flipped pixels. Errors are measured on an even subsample of each value's
// elements. The samples have seeds of their own, apart from the inputs' and
// the evaluation set's.
using Ranges = std::map<std::string, std::pair<float, float>>;
// Ranges are keyed by the name of the coded value, floatWeights by the name of the weight that
// goes with it. Both stay empty for a workload without an a8w8 variant.
struct Calibration {
  Ranges ranges;
  std::set<std::string> floatWeights;  // weights of the layers left in float
};
// In decibels of power: 44 dB asks for a signal energy about 25,119 times the error energy.
constexpr double kDenseMinCodingSnrDb = 44.0;

// Squared coding error of xs with 256 codes over [lo, hi].
double codingError(const std::vector<double>& xs, double lo, double hi) {
  const double step = (hi - lo) / 255.0;
  const double zero = std::clamp(std::nearbyint(-lo / step), 0.0, 255.0);
  double err = 0.0;
  for (double x : xs) {
    const double u = std::clamp(std::nearbyint(x / step) + zero, 0.0, 255.0);
    const double d = (u - zero) * step - x;
    err += d * d;
  }
  return err;
}

// Works in three passes: evaluate the calibration samples while an observer gathers ranges and
// elements, search the best range for each value, then translate the values that code too badly
// into the weights of the layers reading them.
Calibration calibrate(const WorkloadPlan& w, const Graph& g, std::uint64_t seed, const Workers& workers) {
  constexpr std::size_t kKept = 1 << 16;  // elements kept per value and sample
  struct Seen {
    // Starting both bounds at 0 is what keeps 0 inside the range, even for values that are all
    // positive or all negative.
    double lo = 0.0, hi = 0.0;
    std::vector<double> kept;
  };
  std::map<std::string, Seen> seen;
  // Input 0 of a quantising node is the value to code and input 1 its weight. The shared map is
  // updated without a lock, so the evaluator has to call this for one node at a time. A value read
  // by several nodes is gathered once per reader, which scales signal and error alike and leaves
  // their ratio unchanged.
  const NodeObserver observe = [&](const GraphNode& node, const std::vector<const Array64*>& in) {
    if (!g.quantisesInput(node)) return;
    Seen& s = seen[node.inputs[0]];
    const auto& v = in[0]->v;
    for (double x : v) {
      s.lo = std::min(s.lo, x);
      s.hi = std::max(s.hi, x);
    }
    // The division rounds down, so kKept is a target rather than a limit: 200,000 elements give
    // stride 3 and 66,667 kept, and the count stays below twice kKept. The bounds above still come
    // from the full array.
    const std::size_t stride = std::max<std::size_t>(1, v.size() / kKept);
    for (std::size_t i = 0; i < v.size(); i += stride) s.kept.push_back(v[i]);
  };
  for (std::int64_t i = 0; i < w.calibrationN; ++i) {
    Rng rng(seedFor(seed, w.id + "/calibration/" + std::to_string(i)));
    const Sample s = w.sample(rng);
    evaluate(g, s.net, workers, nullptr, observe);
  }
  Calibration c;
  std::set<std::string> uncoded;
  for (const auto& [name, s] : seen) {
    // A value that was zero throughout has hi equal to lo, which would make the coding step 0, and
    // infinite bounds give no usable step either. Such values get no range and are not marked as
    // uncoded.
    if (!(s.hi > s.lo) || !std::isfinite(s.lo) || !std::isfinite(s.hi)) continue;
    double best = 1.0, bestErr = codingError(s.kept, s.lo, s.hi);
    // Tries the full range and 60 shrunken ones, down to 0.97^60, about 0.16 of it. Scaling both
    // ends by the same factor leaves the zero code where it was, so just the step changes. On a
    // tie the wider range wins, because a candidate must be strictly better.
    for (int k = 1; k <= 60; ++k) {
      const double f = std::pow(0.97, k);
      const double err = codingError(s.kept, s.lo * f, s.hi * f);
      if (err < bestErr) {
        bestErr = err;
        best = f;
      }
    }
    double signal = 0.0;
    for (double x : s.kept) signal += x * x;
    // The ratio is tested by multiplication, so a value coded without error passes without a
    // division by zero. With an error of 0.05 the signal must reach about 1,256; a signal of 1,000
    // leaves the value uncoded.
    if (w.outputKind == "dense" && signal < bestErr * std::pow(10.0, kDenseMinCodingSnrDb / 10.0)) {
      uncoded.insert(name);
      continue;
    }
    c.ranges[name] = {static_cast<float>(s.lo * best), static_cast<float>(s.hi * best)};
  }
  // One uncoded value may feed several layers, so the graph is walked again to collect the weight
  // of each reader.
  for (const GraphNode& node : g.nodes())
    if (g.quantisesInput(node) && uncoded.count(node.inputs[0]) != 0) c.floatWeights.insert(node.inputs[1]);
  return c;
}

// Writes one variant's model; answers its manifest-relative path.
std::string writeModel(const WorkloadPlan& w, const Graph& g, const VariantPlan& v, const fs::path& root,
                       const Calibration& calibration) {
  const Recipe r = recipeFor(v.format, v.precision);
  // For example "resnet50/resnet50_w8.mlxfn". The path is relative to the pack folder because it
  // goes into the manifest as it is.
  const std::string rel = w.id + "/" + w.id + "_" + v.precision + (v.format == "coreml" ? ".mlpackage" : ".mlxfn");
  const fs::path path = root / rel;
  Encoding encoding{r.encoding, r.activation};
  // The other recipes run in float and need neither ranges nor exceptions.
  if (r.activation == "int8") {
    encoding.activationRanges = calibration.ranges;
    encoding.floatWeights = calibration.floatWeights;
  }
  // Core ML variants become a folder with two files, MLX variants one zip archive holding the same
  // two names. This decides whether generatePack pins the result as "tar" or "file". The archive
  // branch creates no folder, so the workload's folder must exist already.
  if (v.format == "coreml") {
    const auto written = g.write(encoding);
    fs::create_directories(path);
    writeBytes(path / "graph.json", written.graphJson.data(), written.graphJson.size());
    writeBytes(path / "weights.bin", written.weightsBin.data(), written.weightsBin.size());
  } else {
    const Map exporter{{"exporter", Value(Map{{"name", Value("mlx")}, {"version", Value(kMlxVersion)}})}};
    const auto written = g.write(encoding, exporter);
    const auto* json = reinterpret_cast<const std::uint8_t*>(written.graphJson.data());
    // The members only point into the buffers of the written graph, which must therefore live
    // until the archive has been built.
    const std::vector<zip::NewMember> members{
        {"graph.json", {json, written.graphJson.size()}},
        {"weights.bin", {written.weightsBin.data(), written.weightsBin.size()}}};
    const auto archive = zip::writeArchive(members);
    writeBytes(path, archive.data(), archive.size());
  }
  return rel;
}

void note(const PackOptions& o, const std::string& line) {
  if (o.log) o.log(line);
}

int threadCount(int requested) {
  if (requested > 0) return requested;
  // The standard library may report 0 when the number of cores is unknown; at least one thread is
  // used then.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Prepares the output folder: refuses a non-empty folder that is not a pack.
void prepareFolder(const fs::path& folder, const std::vector<WorkloadPlan>& ws) {
  if (fs::exists(folder)) {
    if (!fs::is_directory(folder)) throw ArgumentError("pack folder is not a folder: " + folder.string());
    const bool empty = fs::directory_iterator(folder) == fs::directory_iterator();
    if (!empty && !fs::exists(folder / "manifest.json"))
      throw ArgumentError("refusing to write a pack into a folder that holds other files: " + folder.string());
    // The manifest goes before the data it describes, so a run that stops midway leaves no
    // manifest naming deleted files. Then just the folders of the workloads about to be generated
    // are cleared; other entries stay.
    fs::remove(folder / "manifest.json");
    for (const auto& w : ws) fs::remove_all(folder / w.id);
  }
  fs::create_directories(folder);
}

}  // namespace

// Takes the workloads one after another and spreads the work within each over threads. Samples use
// seeds derived from the workload id and a purpose tag, so the inputs, evaluation and calibration
// sets do not shift when the size of another one changes.
PackResult generatePack(const fs::path& folder, const PackOptions& options) {
  auto ws = plans(options);
  if (!options.workloads.empty())
    std::erase_if(ws, [&](const WorkloadPlan& w) {
      return std::find(options.workloads.begin(), options.workloads.end(), w.id) == options.workloads.end();
    });
  prepareFolder(folder, ws);
  const Workers workers(threadCount(options.threads));
  PackResult result;
  std::set<std::string> seen;
  // Hashes a finished file or folder and records it as a component. Identical content is listed
  // once, under the path pinned first, while each manifest entry still gets its hash. The gzip
  // fields stay empty until writeObjects fills them. It changes shared state without a lock, so it
  // must not be called from the writer threads.
  auto pin = [&](const std::string& rel) {
    const fs::path p = folder / rel;
    const bool dir = fs::is_directory(p);
    const std::string sha = dir ? sha256Dir(p) : sha256File(p);
    if (seen.insert(sha).second) result.components.push_back({rel, dir ? "tar" : "file", sha, treeBytes(p), "", 0});
    return sha;
  };

  List workloads;
  for (const auto& w : ws) {
    const auto started = std::chrono::steady_clock::now();
    const Graph g = w.build();
    fs::create_directories(folder / w.id);

    // Inputs and their reference.
    Rng inputRng(seedFor(options.seed, w.id + "/inputs"));
    const Sample s = w.sample(inputRng);
    double flops = 0.0;
    // The operation count is taken from this one inference; the evaluation and calibration runs do
    // not add to it.
    const auto outs = evaluate(g, s.net, workers, &flops);
    ArrayMap inputs, reference;
    for (const auto& [name, arr] : s.inputs) inputs.set(name, arr);
    for (std::size_t i = 0; i < outs.size(); ++i) reference.set(g.outputs()[i], toFloat32(outs[i]));
    writeNpz(folder / w.id / "inputs.npz", inputs);
    writeNpz(folder / w.id / "reference.npz", reference);

    // The evaluation set: one seeded sample after another.
    std::vector<std::vector<NDArray>> evalIn, evalRef;
    std::vector<std::string> evalNames;
    for (std::int64_t i = 0; i < w.evalN; ++i) {
      // Each sample has a seed of its own, so raising evalN appends samples and leaves the earlier
      // ones unchanged.
      Rng rng(seedFor(options.seed, w.id + "/eval/" + std::to_string(i)));
      const Sample e = w.sample(rng);
      const auto o = evaluate(g, e.net, workers);
      evalIn.resize(e.evalInputs.size());
      // The names are the same for each sample; clearing them keeps a single set instead of one
      // per sample.
      evalNames.clear();
      for (std::size_t k = 0; k < e.evalInputs.size(); ++k) {
        evalNames.push_back(e.evalInputs[k].first);
        evalIn[k].push_back(e.evalInputs[k].second);
      }
      evalRef.resize(o.size());
      for (std::size_t k = 0; k < o.size(); ++k) {
        if (w.segmentation) {
          // Labels per pixel: the first class of largest logit.
          const std::int64_t classes = o[k].shape[1], hw = o[k].shape[2] * o[k].shape[3];
          // Logits are laid out as {1, classes, height, width}, so class c of pixel p sits at c *
          // hw + p: for 32x32 pixels, class 2 of pixel 5 is element 2053. Labels are stored as
          // bytes, which limits the network to 256 classes.
          std::vector<std::uint8_t> labels(static_cast<std::size_t>(hw));
          for (std::int64_t p = 0; p < hw; ++p) {
            std::int64_t best = 0;
            for (std::int64_t c = 1; c < classes; ++c)
              if (o[k].v[static_cast<std::size_t>(c * hw + p)] > o[k].v[static_cast<std::size_t>(best * hw + p)]) best = c;
            labels[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(best);
          }
          evalRef[k].push_back(NDArray(DType::uint8, {1, o[k].shape[2], o[k].shape[3]}, std::move(labels)));
        } else {
          NDArray f = toFloat32(o[k]);
          evalRef[k].push_back(w.sampleAxis ? withSampleAxis(f) : f);
        }
      }
    }
    ArrayMap evalInputs, evalReference;
    for (std::size_t k = 0; k < evalNames.size(); ++k) evalInputs.set(evalNames[k], joinSamples(evalIn[k]));
    for (std::size_t k = 0; k < evalRef.size(); ++k) evalReference.set(g.outputs()[k], joinSamples(evalRef[k]));
    writeNpz(folder / w.id / "eval_inputs.npz", evalInputs);
    writeNpz(folder / w.id / "eval_ref.npz", evalReference);

    Map m;
    m.set("id", w.id);
    m.set("name", w.name);
    m.set("kind", w.kind);
    if (w.kind == "peak") m.set("tier", w.tier);
    m.set("category", w.category);
    m.set("params", g.parameterCount());
    // For peak workloads this is 2 * rows * width * width * layers; the tiny 8x32x4 case gives
    // 65,536.
    m.set("flops", w.shape ? 2.0 * static_cast<double>((*w.shape)[0]) * static_cast<double>((*w.shape)[1]) *
                                 static_cast<double>((*w.shape)[1]) * static_cast<double>((*w.shape)[2])
                           : flops);
    if (w.shape) m.set("shape", intsList(*w.shape));
    m.set("output_kind", w.outputKind);
    m.set("gate", w.gate);
    m.set("scored", w.scored);
    if (w.tokens) m.set("tokens_per_inference", *w.tokens);
    m.set("download", w.download);
    m.set("inputs", w.id + "/inputs.npz");
    m.set("inputs_sha256", pin(w.id + "/inputs.npz"));
    m.set("reference", w.id + "/reference.npz");
    m.set("reference_sha256", pin(w.id + "/reference.npz"));
    Map eval;
    eval.set("inputs", w.id + "/eval_inputs.npz");
    eval.set("reference", w.id + "/eval_ref.npz");
    eval.set("n", w.evalN);
    if (w.preprocess) eval.set("preprocess", *w.preprocess);
    // The elements of a braced list are evaluated from left to right, so the evaluation inputs are
    // pinned before their reference and the component order is the same in each run.
    eval.set("sha256", Map{{"inputs", Value(pin(w.id + "/eval_inputs.npz"))},
                           {"reference", Value(pin(w.id + "/eval_ref.npz"))}});
    m.set("eval", std::move(eval));

    std::vector<std::string> inNames, outNames;
    for (const auto& in : g.inputs()) inNames.push_back(in.name);
    for (const auto& o : g.outputs()) outNames.push_back(o);
    // Models are written in parallel, one whole variant per thread at a
    // time; their pins are taken afterwards in manifest order.
    Calibration calibration;
    if (std::any_of(w.variants.begin(), w.variants.end(), [](const VariantPlan& v) { return v.precision == "a8w8"; }))
      calibration = calibrate(w, g, options.seed, workers);
    // Sized beforehand so that each thread stores into its own slot, without a lock or a
    // reallocation under the others.
    std::vector<std::string> paths(w.variants.size());
    const Workers writers(std::min(workers.threads(), 4));
    writers.parallelFor(static_cast<std::int64_t>(w.variants.size()), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t k = b; k < e; ++k)
        paths[static_cast<std::size_t>(k)] =
            writeModel(w, g, w.variants[static_cast<std::size_t>(k)], folder, calibration);
    });
    List variants;
    for (std::size_t k = 0; k < w.variants.size(); ++k) {
      const VariantPlan& v = w.variants[k];
      const std::string& rel = paths[k];
      const Recipe r = recipeFor(v.format, v.precision);
      Map vm;
      vm.set("id", w.id + "." + v.format + "." + v.precision);
      vm.set("format", v.format);
      vm.set("precision", v.precision);
      vm.set("path", rel);
      vm.set("act", r.act);
      vm.set("weights", r.weights);
      vm.set("bytes", treeBytes(folder / rel));
      // Hashing waits until the parallel writing is over, since pin appends to the shared
      // component list.
      vm.set("sha256", pin(rel));
      vm.set("recipe", r.text);
      if (!v.validated) vm.set("validated", false);
      vm.set("inputs", textList(inNames));
      vm.set("outputs", textList(outNames));
      variants.emplace_back(std::move(vm));
    }
    m.set("variants", std::move(variants));
    workloads.emplace_back(std::move(m));
    // The elapsed time goes to the log and not into the manifest, whose bytes would otherwise
    // differ from run to run.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    note(options, w.id + ": " + std::to_string(g.parameterCount()) + " parameters, " +
                      std::to_string(w.variants.size()) + " variants, " + std::to_string(secs) + " s");
  }

  Map top;
  top.set("suite", "velkora-3.3");
  top.set("suite_version", "3.3.0");
  top.set("peak_version", "1");
  top.set("exporters", Map{{"mlx", Value(kMlxVersion)}});
  top.set("workloads", std::move(workloads));
  PyJsonOptions opts;
  opts.indent = 2;
  // The hash covers this exact text, including the final newline. The file gets the same bytes, so
  // placePack, which hashes the file, arrives at the same store folder as placeGenerated.
  result.manifest = pyJsonDumps(Value(std::move(top)), opts) + "\n";
  result.manifestSha256 = sha256Hex(result.manifest);
  // Written beside its final name and then renamed, so a manifest.json appears only when it is
  // complete and the data it names is in place.
  const fs::path tmp = folder / "manifest.json.tmp";
  writeBytes(tmp, result.manifest.data(), result.manifest.size());
  fs::rename(tmp, folder / "manifest.json");
  return result;
}

// Expects the result of generatePack for this same folder, as the component paths are relative to
// it, and updates those components in place.
void writeObjects(const fs::path& pack, PackResult& result, const fs::path& objects, int threads) {
  fs::create_directories(objects);
  // Largest first from a shared queue, so that no thread is left with all
  // the big models; every object is still made by one thread from its
  // content alone, so the order of completion changes no byte.
  std::vector<std::size_t> order(result.components.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return result.components[a].size > result.components[b].size;
  });
  std::atomic<std::size_t> next{0};
  const Workers workers(threadCount(threads));
  // Asks for one slot per thread and ignores the index range: a call keeps taking work until the
  // queue is empty, so it does not matter how the slots are dealt out.
  workers.parallelFor(workers.threads(), [&](std::int64_t, std::int64_t) {
    // The atomic increment hands each index to one thread, which makes it the sole writer of that
    // component. The counter runs past the end once per call, which is how each loop stops.
    for (std::size_t i = next++; i < order.size(); i = next++) {
      Component& c = result.components[order[i]];
      // Named after the hash of the uncompressed content. Because pin lists each hash once, no two
      // threads write the same target.
      const fs::path target = objects / (c.sha + ".gz");
      c.gzSize = c.kind == "tar" ? gzipTarFolder(pack / c.path, target) : gzipFile(pack / c.path, target);
      c.gzSha = sha256File(target);
    }
  });
}

// Components are identified by hash and carry no path. Before writeObjects has run, gz_sha is
// empty and gz_size is 0.
std::string componentTable(const PackResult& result) {
  List components;
  for (const auto& c : result.components)
    components.emplace_back(Map{{"gz_sha", Value(c.gzSha)},
                                {"gz_size", Value(c.gzSize)},
                                {"kind", Value(c.kind)},
                                {"sha", Value(c.sha)},
                                {"size", Value(c.size)}});
  return pyJsonDumps(Value(Map{{"components", Value(std::move(components))}, {"nvidia", Value(Map{})}}));
}

namespace {

// A C++ string literal of arbitrary bytes, split into lines of moderate length.
std::string cppLiteral(std::string_view bytes) {
  std::string out = "\n    \"";
  std::size_t col = 0;
  // Read as unsigned so that bytes from 0x80 up neither compare as negative in the range tests nor
  // index outside the hex digits.
  for (unsigned char ch : bytes) {
    // The break comes before a character, so an escape is never split between lines, and a line
    // may run slightly past 100 columns.
    if (col >= 100) {
      out += "\"\n    \"";
      col = 0;
    }
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += static_cast<char>(ch);
      col += 2;
    } else if (ch == '\n') {
      out += "\\n";
      col += 2;
    } else if (ch >= 0x20 && ch < 0x7f) {
      out += static_cast<char>(ch);
      col += 1;
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[ch >> 4];
      out += hex[ch & 15];
      // A following hex digit would extend the escape: close the literal.
      out += "\" \"";
      // Four characters for the escape and three for closing and reopening the literal. Byte 0xe9
      // followed by "a" becomes \xe9" "a, which the compiler joins again into two bytes.
      col += 7;
    }
  }
  out += "\"";
  return out;
}

}  // namespace

// The text depends on the result alone, which is what lets a test compare it with a fresh
// generation. Call it after writeObjects, because the component table it embeds includes the gzip
// sizes and hashes.
std::string embeddedSource(const PackResult& result) {
  std::string s;
  s += "// Generated by velkora-pack (tools/pack) from the default pack; regenerate with\n";
  s += "// `velkora-pack embed`, never edit by hand. The test velkora_pack_embedded_regenerate\n";
  s += "// compares it with a fresh generation.\n";
  s += "#include \"velkora/store/embedded_pack.hpp\"\n\n";
  s += "#include <string>\n\n";
  s += "#include \"velkora/formats/base64.hpp\"\n\n";
  s += "namespace velkora {\n\nnamespace {\n\n";
  s += "constexpr char kManifest[] =" + cppLiteral(result.manifest) + ";\n\n";
  s += "constexpr char kManifestSha256[] = \"" + result.manifestSha256 + "\";\n\n";
  s += "constexpr char kComponentTable[] =" + cppLiteral(componentTable(result)) + ";\n\n";
  s += "}  // namespace\n\n";
  // A char array initialised from a literal ends with a NUL, hence the "- 1" in the generated size
  // expressions.
  s += "std::string_view embeddedManifest() noexcept { return {kManifest, sizeof kManifest - 1}; }\n";
  s += "// The manifest is stored once; its base64 text is made at first use.\n";
  s += "std::string_view embeddedManifestBase64() noexcept {\n";
  s += "  static const std::string text = base64Encode(embeddedManifest());\n";
  s += "  return text;\n";
  s += "}\n";
  s += "std::string_view embeddedManifestSha256() noexcept { return {kManifestSha256, sizeof kManifestSha256 - 1}; }\n";
  s += "std::string_view embeddedComponentTable() noexcept { return {kComponentTable, sizeof kComponentTable - 1}; }\n\n";
  s += "}  // namespace velkora\n";
  return s;
}

fs::path storePackFolder(const fs::path& data, const std::string& manifestSha256) {
  return data / "store" / "packs" / manifestSha256.substr(0, 16);
}

namespace {

// Matches the names storePackFolder makes from a hex hash: 16 lowercase hex digits. Staging
// folders contain dots and do not match, so install leaves those of other processes alone.
bool isPackFolderName(const std::string& name) {
  return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Moves a complete staging folder onto the store's pack folder and removes
// the other pack folders.
fs::path install(const fs::path& staging, const fs::path& dest) {
  // A rename cannot replace a folder that has content, so the old one goes first. Staging lies
  // beside the destination, which makes the rename a move within one folder, and the other packs
  // are removed only after it has succeeded.
  fs::remove_all(dest);
  fs::rename(staging, dest);
  for (const auto& e : fs::directory_iterator(dest.parent_path()))
    if (e.is_directory() && e.path() != dest && isPackFolderName(e.path().filename().string())) fs::remove_all(e.path());
  return dest;
}

}  // namespace

fs::path placeGenerated(const fs::path& data, const PackOptions& options) {
  const fs::path packs = data / "store" / "packs";
  // The final name comes from the manifest's hash, which is not known until generation ends, so
  // the process id names the folder meanwhile. A leftover from an earlier process with the same id
  // is cleared first.
  const fs::path staging = packs / (".generating." + std::to_string(getpid()));
  fs::remove_all(staging);
  fs::create_directories(data / "store" / "downloads");
  const PackResult r = generatePack(staging, options);
  return install(staging, storePackFolder(data, r.manifestSha256));
}

fs::path placePack(const fs::path& pack, const fs::path& data) {
  const fs::path manifest = pack / "manifest.json";
  if (!fs::is_regular_file(manifest)) throw ArgumentError("not a pack folder (no manifest.json): " + pack.string());
  const std::string sha = sha256File(manifest);
  const fs::path dest = storePackFolder(data, sha);
  fs::create_directories(data / "store" / "downloads");
  fs::create_directories(dest.parent_path());
  // The pack is already the store's own folder. Going on would have install delete the
  // destination, which here is the source as well.
  if (fs::exists(dest) && fs::equivalent(dest, pack)) return dest;
  const fs::path staging = dest.parent_path() / ("." + dest.filename().string() + ".placing." + std::to_string(getpid()));
  fs::remove_all(staging);
  std::error_code linked;
  // Hard links avoid duplicating large models but do not work across file systems. On an error the
  // partial staging folder is dropped and a full copy is made, and a failure of that copy throws.
  fs::copy(pack, staging, fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
  if (linked) {
    fs::remove_all(staging);
    fs::copy(pack, staging, fs::copy_options::recursive);
  }
  return install(staging, dest);
}

}  // namespace velkora::pack
