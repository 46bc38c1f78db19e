// Benchmark of the CPU runtime against bare library calls:
//  - the matmul chain of the peak workloads (rows x width, layers of a
//    width-to-width linear layer with relu, no bias, as the pack's) per
//    precision, against the fastest bare call for the same shapes and types
//    (bfloat16 and int8 on their own kernels);
//  - ResNet-50 (batch 1, 224 x 224) against the sum of its bare oneDNN
//    convolutions, each in the layouts oneDNN prefers;
//  - the atrous convolutions of DeepLabV3's ASPP head (960 to 256 channels
//    at 32 x 32, dilations 6, 12 and 18: kernels wider than their input)
//    against bare oneDNN in plain layout, its only non-reference kernel;
//  - the latency of one prediction of a tiny model (a few kFLOP);
//  - predictions per second of a matmul-heavy model from 1 and from 4
//    threads predicting at once on one compiled model;
//  - the time to compile ResNet-50, an a8w8 matmul chain and the tiny model.
// Prints one line per measurement and the ratio runtime / bare; with
// --ratios, the peak chains also end in lines `ratio <workload> <precision>
// <bare time over the runtime's>` (throughput over the bare call's).
//
// usage: velkora_cpu_runtime_bench [--quick] [--ratios] [peak] [resnet] [atrous] [tiny] [concurrent] [compile]
//        (no case named: all of them)
//        velkora_cpu_runtime_bench rounds <model folder> <inputs.npz>
//        (timed rounds for scripts/bench-peers: each line "N" read runs N
//        predictions and answers one line of their latencies in seconds)
#include <cblas.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velkora/cpu_runtime/model.hpp"
#include "velkora/formats/npy.hpp"

namespace cr = velkora::cpu_runtime;
using velkora::List;
using velkora::Map;
using velkora::Value;

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Medians of interleaved calls: every round times each function once, so
// drifting load on a shared machine hits all of them alike.
std::vector<double> timeInterleaved(const std::vector<std::function<void()>>& fs, int warm, int reps) {
  for (int i = 0; i < warm; ++i)
    for (const auto& f : fs) f();
  std::vector<std::vector<double>> t(fs.size());
  for (int r = 0; r < reps; ++r)
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const double a = nowSeconds();
      fs[i]();
      t[i].push_back(nowSeconds() - a);
    }
  std::vector<double> med;
  for (auto& v : t) {
    std::sort(v.begin(), v.end());
    med.push_back(v[v.size() / 2]);
  }
  return med;
}

std::vector<float> randomFloats(std::size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

Value shapeOf(std::initializer_list<std::int64_t> s) {
  List l;
  for (auto d : s) l.push_back(Value(d));
  return Value(std::move(l));
}

// Writes graph weights into one file in a temporary folder.
class GraphWriter {
 public:
  explicit GraphWriter(const std::string& activation) {
    dir_ = std::filesystem::temp_directory_path() / ("velkora_rt_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_.open(dir_ / "w.bin", std::ios::binary | std::ios::trunc);
    g_ = Map{{"format", "velkora-graph"}, {"version", 1}, {"activation", activation}};
    g_["inputs"] = List{};
    g_["outputs"] = List{};
    g_["weights"] = List{};
    g_["nodes"] = List{};
  }
  ~GraphWriter() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Map blockOf(const void* p, std::size_t n) {
    file_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    Map m{{"offset", offset_}, {"bytes", static_cast<std::int64_t>(n)}};
    offset_ += static_cast<std::int64_t>(n);
    return m;
  }
  void weight(const std::string& name, const std::string& encoding, Value shape, const void* p, std::size_t n, Map extra = {}) {
    Map w{{"name", name}, {"encoding", encoding}, {"shape", std::move(shape)}, {"file", "w.bin"}};
    Map b = blockOf(p, n);
    w.set("offset", b.at("offset"));
    w.set("bytes", b.at("bytes"));
    for (auto& [k, v] : extra) w.set(k, v);
    g_["weights"].asList().push_back(std::move(w));
  }
  void node(const std::string& name, const std::string& op, List in, const std::string& out, Map attrs = {}) {
    g_["nodes"].asList().push_back(Map{{"name", name}, {"op", op}, {"inputs", Value(std::move(in))}, {"outputs", List{Value(out)}}, {"attrs", Value(std::move(attrs))}});
  }
  Value& graph() { return g_; }
  std::shared_ptr<const cr::CompiledModel> compile(const cr::CompileOptions& options = {}) {
    file_.flush();
    return cr::compileModel(g_, dir_, options);
  }

 private:
  std::filesystem::path dir_;
  std::ofstream file_;
  Value g_;
  std::int64_t offset_ = 0;
};

// ---- peak matmul chains ------------------------------------------------------

struct Precision {
  const char* label;       // the pack's precision label
  const char* activation;  // graph activation
  const char* encoding;    // weight encoding
};

std::shared_ptr<const cr::CompiledModel> peakModel(std::int64_t rows, std::int64_t width, int layers, const Precision& p,
                                                   GraphWriter& gw) {
  gw.graph()["inputs"].asList().push_back(Map{{"name", "x"}, {"dtype", "float32"}, {"shape", shapeOf({rows, width})}});
  std::string cur = "x";
  const std::size_t n = static_cast<std::size_t>(width * width);
  const float scale = 1.0f / std::sqrt(static_cast<float>(width));
  for (int l = 0; l < layers; ++l) {
    const auto w = randomFloats(n, 100 + static_cast<unsigned>(l), scale * 1.7f);
    const std::string name = "l" + std::to_string(l);
    const std::string enc = p.encoding;
    if (enc == "float32") {
      gw.weight(name + ".w", enc, shapeOf({width, width}), w.data(), n * 4);
    } else if (enc == "float16" || enc == "bfloat16") {
      std::vector<std::uint16_t> h(n);
      for (std::size_t i = 0; i < n; ++i) h[i] = enc == "float16" ? cr::floatToHalf(w[i]) : cr::floatToBFloat16(w[i]);
      gw.weight(name + ".w", enc, shapeOf({width, width}), h.data(), n * 2);
    } else {  // int8 per output channel
      std::vector<std::int8_t> q(n);
      std::vector<float> s(static_cast<std::size_t>(width));
      for (std::int64_t r = 0; r < width; ++r) {
        float m = 0;
        for (std::int64_t c = 0; c < width; ++c) m = std::max(m, std::fabs(w[static_cast<std::size_t>(r * width + c)]));
        s[static_cast<std::size_t>(r)] = m / 127.0f;
        for (std::int64_t c = 0; c < width; ++c)
          q[static_cast<std::size_t>(r * width + c)] = static_cast<std::int8_t>(std::nearbyint(w[static_cast<std::size_t>(r * width + c)] / s[static_cast<std::size_t>(r)]));
      }
      Map extra{{"scales", Value(gw.blockOf(s.data(), s.size() * 4))}};
      gw.weight(name + ".w", "int8", shapeOf({width, width}), q.data(), n, extra);
    }
    const std::string out = l + 1 == layers ? "y" : name;
    gw.node(name, "linear", List{Value(cur), Value(name + ".w")}, out, Map{{"activation", "relu"}});
    cur = out;
  }
  gw.graph()["outputs"].asList().push_back(Map{{"name", "y"}, {"dtype", "float32"}});
  // a8w8 as the pack's variants run: every layer's input carries its range
  // (the input's uniform [-1, 1], the layers' results after relu), so it is
  // coded with a fixed step and no pass measures it per prediction. The
  // kernels are the same for any range.
  if (std::string(p.activation) == "int8") {
    Map ranges{{"x", List{-1.0, 1.0}}};
    for (int l = 0; l + 1 < layers; ++l) ranges["l" + std::to_string(l)] = List{0.0, 8.0};
    gw.graph()["activation_ranges"] = std::move(ranges);
  }
  return gw.compile();
}

// Bare chains: one library call per layer, each layer reading the previous
// layer's result and weights of its own, as the model's layers do (one
// weight for every layer would stay in cache where a model's weights are
// read from memory: the 512-row bf16 chain runs 15 % faster so), pre-packed
// where the library packs them.
struct Bare {
  std::function<void()> run;
  std::shared_ptr<void> state;
};

Bare bareSgemmChain(std::int64_t rows, std::int64_t width, int layers) {
  struct State {
    std::vector<float> a, c;
    std::vector<std::vector<float>> w;
  };
  auto st = std::make_shared<State>();
  st->a = randomFloats(static_cast<std::size_t>(rows * width), 1, 1.0f);
  st->c.resize(st->a.size());
  for (int l = 0; l < layers; ++l)
    st->w.push_back(randomFloats(static_cast<std::size_t>(width * width), 2 + static_cast<unsigned>(l), 0.02f));
  const auto m = static_cast<int>(rows), n = static_cast<int>(width);
  State* p = st.get();
  return {[p, m, n, layers] {
            for (int l = 0; l < layers; ++l)
              cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, n, 1.0f, l % 2 ? p->c.data() : p->a.data(), n,
                          p->w[static_cast<std::size_t>(l)].data(), n, 0.0f, l % 2 ? p->a.data() : p->c.data(), n);
          },
          st};
}

Bare bareDnnlChain(std::int64_t rows, std::int64_t width, int layers, dnnl::memory::data_type src,
                   dnnl::memory::data_type wei) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  struct State {
    dnnl::engine eng{dnnl::engine::kind::cpu, 0};
    dnnl::stream st{eng};
    dnnl::matmul prim;
    std::vector<std::unordered_map<int, dnnl::memory>> args;  // per layer
    std::vector<float> scales;
  };
  auto st = std::make_shared<State>();
  // Float32 results, as the runtime's layers produce, or bfloat16 ones that
  // the next layer reads; the int8 chain reads one ready-quantised input in
  // every layer.
  const bool int8 = src == dt::u8 || src == dt::s8;
  const dt out = src == dt::bf16 ? dt::bf16 : dt::f32;
  dnnl::memory::desc sd({rows, width}, src, tag::ab), wd({width, width}, wei, tag::any),
      dd({rows, width}, out, tag::ab);
  dnnl::primitive_attr attr;
  if (int8) attr.set_output_scales(1 << 1, {DNNL_RUNTIME_F32_VAL});
  dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(sd, wd, dd), attr, st->eng);
  st->prim = dnnl::matmul(pd);
  dnnl::memory x(sd, st->eng), y(dd, st->eng);
  std::memset(x.get_data_handle(), 1, sd.get_size());
  st->scales.assign(static_cast<std::size_t>(width), 0.001f);
  dnnl::memory sc({{width}, dt::f32, tag::a}, st->eng, st->scales.data());
  for (int l = 0; l < layers; ++l) {
    dnnl::memory w(pd.weights_desc(), st->eng);
    std::memset(w.get_data_handle(), 1, pd.weights_desc().get_size());
    // The int8 chain reads its one ready-quantised input in every layer.
    const bool back = !int8 && l % 2 == 1;
    st->args.push_back({{DNNL_ARG_SRC, back ? y : x}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, back ? x : y}});
    if (int8) st->args.back()[DNNL_ARG_ATTR_OUTPUT_SCALES] = sc;
  }
  State* p = st.get();
  return {[p, layers] {
            for (int l = 0; l < layers; ++l) p->prim.execute(p->st, p->args[static_cast<std::size_t>(l)]);
            p->st.wait();
          },
          st};
}

void report(const char* what, double runtime, double bare, const char* bareName, double goal) {
  std::printf("%-34s runtime %9.3f ms   bare %9.3f ms (%s)   ratio %.3f   %s\n", what, runtime * 1e3, bare * 1e3, bareName,
              runtime / bare, runtime / bare <= 1.0 + goal ? "within goal" : "OUTSIDE goal");
}

// `ratio` lines for --ratios, printed at the end.
std::vector<std::string> ratioLines;

void peakChains(int reps) {
  struct Shape {
    const char* id;
    std::int64_t rows, width;
    int layers;
  };
  const Shape shapes[] = {{"peak_2048x2048x4", 2048, 2048, 4}, {"peak_512x2048x8", 512, 2048, 8}};
  const Precision precisions[] = {{"fp32", "fp32", "float32"}, {"fp16", "fp16", "float16"}, {"bf16", "bf16", "bfloat16"},
                                  {"a8w8", "int8", "int8"},    {"w8", "fp32", "int8"}};
  using dt = dnnl::memory::data_type;
  // bfloat16 products on bfloat16 units where the processor has them.
  const bool nativeBf16 = __builtin_cpu_supports("avx512bf16");
  for (const auto& s : shapes) {
    // OpenBLAS's threads keep spinning for a while after an sgemm returns,
    // which would slow whatever runs next: its chain is timed on its own.
    Bare sgemmChain = bareSgemmChain(s.rows, s.width, s.layers);
    const double sgemm = timeInterleaved({sgemmChain.run}, 2, reps)[0];
    std::vector<Bare> bare{bareDnnlChain(s.rows, s.width, s.layers, dt::f32, dt::f32),
                           bareDnnlChain(s.rows, s.width, s.layers, dt::u8, dt::s8)};
    if (nativeBf16) bare.push_back(bareDnnlChain(s.rows, s.width, s.layers, dt::bf16, dt::bf16));
    std::vector<std::unique_ptr<GraphWriter>> writers;
    std::vector<std::shared_ptr<const cr::CompiledModel>> models;
    for (const auto& p : precisions) {
      writers.push_back(std::make_unique<GraphWriter>(p.activation));
      models.push_back(peakModel(s.rows, s.width, s.layers, p, *writers.back()));
    }
    auto x = randomFloats(static_cast<std::size_t>(s.rows * s.width), 3, 1.0f);
    const cr::TensorView v{cr::DType::Float32, {s.rows, s.width}, x.data(), x.size() * 4};
    std::vector<std::function<void()>> fs;
    for (auto& b : bare) fs.push_back(b.run);
    for (auto& m : models) fs.push_back([&m, &v] { m->predict({v}); });
    const auto t = timeInterleaved(fs, 2, reps);
    const std::size_t first = bare.size();
    const double dnnlF32 = t[0], int8 = t[1], bf16 = nativeBf16 ? t[2] : 0.0;
    const double bestF32 = std::min(sgemm, dnnlF32);
    const char* f32Name = sgemm <= dnnlF32 ? "OpenBLAS sgemm" : "oneDNN f32 matmul";
    std::printf("%s: bare OpenBLAS sgemm %.3f ms (OPENBLAS_CORETYPE=%s), oneDNN f32 %.3f ms, oneDNN u8s8 %.3f ms", s.id,
                sgemm * 1e3, std::getenv("OPENBLAS_CORETYPE") ? std::getenv("OPENBLAS_CORETYPE") : "(unset)",
                dnnlF32 * 1e3, int8 * 1e3);
    if (nativeBf16) std::printf(", oneDNN bf16 %.3f ms", bf16 * 1e3);
    std::printf("\n");
    for (std::size_t i = 0; i < models.size(); ++i) {
      const auto& p = precisions[i];
      const std::string label = std::string(s.id) + " " + p.label;
      const std::string act = p.activation;
      double against = bestF32;
      const char* name = f32Name;
      if (act == "int8") against = int8, name = "oneDNN u8s8 matmul";
      if (act == "bf16" && nativeBf16) against = bf16, name = "oneDNN bf16 matmul";
      report(label.c_str(), t[first + i], against, name, 0.10);
      char line[160];
      std::snprintf(line, sizeof line, "ratio %s %s %.3f", s.id, p.label, against / t[first + i]);
      ratioLines.push_back(line);
    }
  }
}

// ---- timed rounds for scripts/bench-peers ----------------------------------------

// Serves rounds of predictions of one model on the inputs of an .npz file
// (named as the model's inputs): every line "N" on standard input runs N
// predictions and answers their latencies in seconds on one line. "ready"
// is written once the model is compiled and has run once.
int rounds(const std::string& modelFolder, const std::string& inputsPath) {
  const auto model = cr::loadModel(modelFolder);
  const velkora::ArrayMap inputs = velkora::readNpz(inputsPath);
  std::vector<cr::TensorView> views;
  for (const cr::IoDesc& d : model->inputs()) {
    const velkora::NDArray& a = inputs.at(d.name);
    cr::DType t{};
    if (!cr::parseDType(a.dtype().name(), t)) throw std::runtime_error("input " + d.name + ": unknown element type");
    views.push_back({t, a.shape(), a.bytes().data(), a.bytes().size()});
  }
  model->predict(std::span<const cr::TensorView>(views));
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    const int n = std::atoi(line.c_str());
    if (n <= 0) break;
    std::string out;
    for (int i = 0; i < n; ++i) {
      const double a = nowSeconds();
      model->predict(std::span<const cr::TensorView>(views));
      char t[32];
      std::snprintf(t, sizeof t, "%s%.9f", i ? " " : "", nowSeconds() - a);
      out += t;
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// ---- ResNet-50 ---------------------------------------------------------------

struct ConvDef {
  std::int64_t c, h, w, o, k, stride, pad, dilation = 1;
};

// Builds ResNet-50 (v1.5, batch norm folded into the convolutions) and lists
// its convolutions.
std::shared_ptr<const cr::CompiledModel> resnet50(GraphWriter& gw, std::vector<ConvDef>& convs) {
  gw.graph()["inputs"].asList().push_back(Map{{"name", "x"}, {"dtype", "float32"}, {"shape", shapeOf({1, 3, 224, 224})}});
  int serial = 0;
  auto conv = [&](const std::string& in, std::int64_t c, std::int64_t h, std::int64_t o, std::int64_t k, std::int64_t stride,
                  bool relu) {
    const std::string name = "conv" + std::to_string(serial++);
    const std::int64_t pad = k / 2;
    const auto n = static_cast<std::size_t>(o * c * k * k);
    const auto w = randomFloats(n, static_cast<unsigned>(serial), std::sqrt(2.0f / static_cast<float>(c * k * k)));
    const auto b = randomFloats(static_cast<std::size_t>(o), 1000 + static_cast<unsigned>(serial), 0.05f);
    gw.weight(name + ".w", "float32", shapeOf({o, c, k, k}), w.data(), n * 4);
    gw.weight(name + ".b", "float32", shapeOf({o}), b.data(), b.size() * 4);
    gw.node(name, "conv2d", List{Value(in), Value(name + ".w"), Value(name + ".b")}, name,
            Map{{"stride", List{stride, stride}}, {"padding", List{pad}}, {"activation", relu ? "relu" : "none"}});
    convs.push_back({c, h, h, o, k, stride, pad});
    return name;
  };
  std::string cur = conv("x", 3, 224, 64, 7, 2, true);
  gw.node("pool", "max_pool2d", List{Value(cur)}, "pool", Map{{"kernel", List{3}}, {"stride", List{2}}, {"padding", List{1}}});
  cur = "pool";
  std::int64_t c = 64, h = 56;
  const int blocks[] = {3, 4, 6, 3};
  int add = 0;
  for (int stage = 0; stage < 4; ++stage) {
    const std::int64_t width = 64 << stage, out = width * 4;
    for (int b = 0; b < blocks[stage]; ++b) {
      const std::int64_t stride = (b == 0 && stage > 0) ? 2 : 1;
      const std::string a = conv(cur, c, h, width, 1, 1, true);
      const std::string m = conv(a, width, h, width, 3, stride, true);
      const std::int64_t oh = h / stride;
      const std::string e = conv(m, width, oh, out, 1, 1, false);
      std::string shortcut = cur;
      if (b == 0) shortcut = conv(cur, c, h, out, 1, stride, false);
      const std::string sum = "add" + std::to_string(add++);
      gw.node(sum, "add", List{Value(e), Value(shortcut)}, sum);
      gw.node(sum + ".relu", "relu", List{Value(sum)}, sum + ".relu");
      cur = sum + ".relu";
      c = out;
      h = oh;
    }
  }
  gw.node("gap", "global_avg_pool", List{Value(cur)}, "gap");
  gw.node("flat", "reshape", List{Value("gap")}, "flat", Map{{"shape", List{1, 2048}}});
  const auto fw = randomFloats(1000 * 2048, 7, 0.02f);
  gw.weight("fc.w", "float32", shapeOf({1000, 2048}), fw.data(), fw.size() * 4);
  gw.node("fc", "linear", List{Value("flat"), Value("fc.w")}, "logits");
  gw.graph()["outputs"].asList().push_back(Map{{"name", "logits"}, {"dtype", "float32"}});
  return gw.compile();
}

Bare bareConv(const ConvDef& d) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  struct State {
    dnnl::engine eng{dnnl::engine::kind::cpu, 0};
    dnnl::stream st{eng};
    dnnl::convolution_forward prim;
    std::unordered_map<int, dnnl::memory> args;
  };
  auto st = std::make_shared<State>();
  const std::int64_t oh = (d.h + 2 * d.pad - d.dilation * (d.k - 1) - 1) / d.stride + 1;
  // Dilated kernels wider than the input have only the reference kernel in
  // oneDNN's preferred layouts; plain layout gets its gemm kernel.
  const tag layout = d.dilation > 1 ? tag::nchw : tag::any;
  dnnl::memory::desc src({1, d.c, d.h, d.w}, dt::f32, layout), wei({d.o, d.c, d.k, d.k}, dt::f32, tag::any),
      bias({d.o}, dt::f32, tag::a), dst({1, d.o, oh, oh}, dt::f32, layout);
  dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src, wei, bias, dst,
                                      {d.stride, d.stride}, {d.dilation - 1, d.dilation - 1}, {d.pad, d.pad}, {d.pad, d.pad}),
      st->eng);
  st->prim = dnnl::convolution_forward(pd);
  dnnl::memory s(pd.src_desc(), st->eng), w(pd.weights_desc(), st->eng), b(pd.bias_desc(), st->eng), o(pd.dst_desc(), st->eng);
  std::memset(s.get_data_handle(), 0, pd.src_desc().get_size());
  std::memset(w.get_data_handle(), 0, pd.weights_desc().get_size());
  std::memset(b.get_data_handle(), 0, pd.bias_desc().get_size());
  st->args = {{DNNL_ARG_SRC, s}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_BIAS, b}, {DNNL_ARG_DST, o}};
  State* p = st.get();
  return {[p] {
            p->prim.execute(p->st, p->args);
            p->st.wait();
          },
          st};
}

// Times a prediction of the model against the sum of its bare oneDNN
// convolutions, each round the model once and then every convolution once.
// Returns {runtime, sum of bare}.
std::pair<double, double> modelAgainstBareConvs(const cr::CompiledModel& model, const cr::TensorView& v,
                                                const std::vector<ConvDef>& convs, int warm, int reps) {
  std::vector<Bare> bare;
  for (const auto& d : convs) bare.push_back(bareConv(d));
  std::vector<std::function<void()>> fs{[&] { model.predict({v}); }};
  for (auto& b : bare) fs.push_back(b.run);
  const auto t = timeInterleaved(fs, warm, reps);
  double sum = 0;
  for (std::size_t i = 1; i < t.size(); ++i) sum += t[i];
  return {t[0], sum};
}

void resnet(int reps) {
  GraphWriter gw("fp32");
  std::vector<ConvDef> convs;
  auto model = resnet50(gw, convs);
  auto x = randomFloats(3 * 224 * 224, 9, 1.0f);
  const cr::TensorView v{cr::DType::Float32, {1, 3, 224, 224}, x.data(), x.size() * 4};
  const auto [runtime, bare] = modelAgainstBareConvs(*model, v, convs, 3, reps);
  std::printf("resnet50: %zu convolutions\n", convs.size());
  report("resnet50 fp32 (batch 1)", runtime, bare, "sum of bare oneDNN convs", 0.25);
}

// DeepLabV3's ASPP atrous branches on a 960-channel 32 x 32 feature map in
// blocks of 8 channels, as the backbone leaves it.
void atrous(int reps) {
  GraphWriter gw("fp32");
  constexpr std::int64_t c = 960, h = 32, o = 256;
  gw.graph()["inputs"].asList().push_back(Map{{"name", "x"}, {"dtype", "float32"}, {"shape", shapeOf({1, c, h, h})}});
  std::vector<ConvDef> convs;
  for (std::int64_t d : {6, 12, 18}) {
    const std::string name = "aspp" + std::to_string(d);
    const auto w = randomFloats(static_cast<std::size_t>(o * c * 9), static_cast<unsigned>(d), 0.02f);
    gw.weight(name + ".w", "float32", shapeOf({o, c, 3, 3}), w.data(), w.size() * 4);
    gw.node(name, "conv2d", List{Value("x"), Value(name + ".w")}, name,
            Map{{"padding", List{d}}, {"dilation", List{d, d}}, {"activation", "relu"}});
    gw.graph()["outputs"].asList().push_back(Map{{"name", name}, {"dtype", "float32"}});
    convs.push_back({c, h, h, o, 3, 1, d, d});
  }
  auto model = gw.compile();
  auto x = randomFloats(static_cast<std::size_t>(c * h * h), 9, 1.0f);
  const cr::TensorView v{cr::DType::Float32, {1, c, h, h}, x.data(), x.size() * 4};
  const auto [runtime, bare] = modelAgainstBareConvs(*model, v, convs, 2, reps);
  report("deeplabv3 aspp atrous fp32", runtime, bare, "sum of bare oneDNN gemm convs", 0.25);
}

// ---- tiny model latency ------------------------------------------------------

// A conv, a pool, a linear layer and a softmax on a 3 x 8 x 8 image.
std::shared_ptr<const cr::CompiledModel> tinyModel(GraphWriter& gw) {
  gw.graph()["inputs"].asList().push_back(Map{{"name", "x"}, {"dtype", "float32"}, {"shape", shapeOf({1, 3, 8, 8})}});
  const auto cw = randomFloats(4 * 3 * 9, 21, 0.3f), fw = randomFloats(10 * 64, 22, 0.1f), fb = randomFloats(10, 23, 0.1f);
  gw.weight("cw", "float32", shapeOf({4, 3, 3, 3}), cw.data(), cw.size() * 4);
  gw.weight("fw", "float32", shapeOf({10, 64}), fw.data(), fw.size() * 4);
  gw.weight("fb", "float32", shapeOf({10}), fb.data(), fb.size() * 4);
  gw.node("conv", "conv2d", List{Value("x"), Value("cw")}, "a", Map{{"padding", List{1}}, {"activation", "relu"}});
  gw.node("pool", "max_pool2d", List{Value("a")}, "b", Map{{"kernel", List{2}}});
  gw.node("flat", "reshape", List{Value("b")}, "c", Map{{"shape", List{1, -1}}});
  gw.node("fc", "linear", List{Value("c"), Value("fw"), Value("fb")}, "d");
  gw.node("sm", "softmax", List{Value("d")}, "y");
  gw.graph()["outputs"].asList().push_back(Map{{"name", "y"}, {"dtype", "float32"}});
  return gw.compile();
}

void tinyLatency(int reps) {
  GraphWriter gw("fp32");
  auto model = tinyModel(gw);
  auto x = randomFloats(3 * 64, 24, 1.0f);
  const cr::TensorView v{cr::DType::Float32, {1, 3, 8, 8}, x.data(), x.size() * 4};
  std::vector<double> t;
  for (int i = 0; i < 20; ++i) model->predict({v});
  for (int i = 0; i < reps; ++i) {
    const double a = nowSeconds();
    model->predict({v});
    t.push_back(nowSeconds() - a);
  }
  std::sort(t.begin(), t.end());
  std::printf("tiny model (conv, pool, linear, softmax): median %.4f ms   p90 %.4f ms   max %.4f ms over %d predictions\n",
              t[t.size() / 2] * 1e3, t[t.size() * 9 / 10] * 1e3, t.back() * 1e3, reps);
}

// ---- concurrent predictions ----------------------------------------------------

// Predictions per second when `threads` threads each make `each` predictions
// on one model at once.
double throughput(const cr::CompiledModel& model, const cr::TensorView& v, int threads, int each) {
  const double a = nowSeconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < each; ++i) model.predict({v});
    });
  for (auto& th : pool) th.join();
  return threads * each / (nowSeconds() - a);
}

void concurrent(int reps) {
  // Four 1024-wide linear layers and a product of two run-time operands.
  constexpr std::int64_t rows = 256, width = 1024;
  GraphWriter gw("fp32");
  gw.graph()["inputs"].asList().push_back(Map{{"name", "x"}, {"dtype", "float32"}, {"shape", shapeOf({rows, width})}});
  std::string cur = "x";
  for (int l = 0; l < 4; ++l) {
    const std::string w = "w" + std::to_string(l), y = "h" + std::to_string(l);
    const auto values = randomFloats(static_cast<std::size_t>(width * width), 30 + static_cast<unsigned>(l), 0.05f);
    gw.weight(w, "float32", shapeOf({width, width}), values.data(), values.size() * 4);
    gw.node("fc" + std::to_string(l), "linear", List{Value(cur), Value(w)}, y, Map{{"activation", "relu"}});
    cur = y;
  }
  gw.node("gram", "matmul", List{Value(cur), Value(cur)}, "g", Map{{"transpose_a", false}, {"transpose_b", true}});
  gw.graph()["outputs"].asList().push_back(Map{{"name", "g"}, {"dtype", "float32"}});
  auto model = gw.compile();
  auto x = randomFloats(static_cast<std::size_t>(rows * width), 35, 1.0f);
  const cr::TensorView v{cr::DType::Float32, {rows, width}, x.data(), x.size() * 4};
  const int each = std::max(4, reps);
  throughput(*model, v, 4, 2);  // warm every thread's teams
  std::vector<double> one, four;
  for (int r = 0; r < 3; ++r) {
    one.push_back(throughput(*model, v, 1, each));
    four.push_back(throughput(*model, v, 4, each));
  }
  std::sort(one.begin(), one.end());
  std::sort(four.begin(), four.end());
  const double flops = 4 * 2.0 * rows * width * width + 2.0 * rows * rows * width;
  std::printf("matmul-heavy model (%.2f GFLOP): 1 thread %.1f predictions/s (%.2f ms each), 4 threads %.1f predictions/s, "
              "scaling %.2fx on %u processors\n",
              flops * 1e-9, one[1], 1e3 / one[1], four[1], four[1] / one[1], std::thread::hardware_concurrency());
  // One prediction at a time with a fixed thread count, for comparison.
  for (int threads : {1, 2, 4, 8}) {
    auto fixed = gw.compile(cr::CompileOptions{threads});
    const double rate = throughput(*fixed, v, 1, each);
    std::printf("  lone prediction, threads = %d: %.2f ms\n", threads, 1e3 / rate);
  }
}

// ---- compile time -------------------------------------------------------------

// Median time of `reps` compilations of the graph gw holds (its weight file is
// in the page cache after the first).
double compileTime(GraphWriter& gw, int reps) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const double a = nowSeconds();
    gw.compile();
    t.push_back(nowSeconds() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void compileTimes(int reps) {
  {
    GraphWriter gw("fp32");
    std::vector<ConvDef> convs;
    resnet50(gw, convs);
    std::printf("compile resnet50 fp32 (%zu convolutions): median %.2f ms\n", convs.size(), compileTime(gw, reps) * 1e3);
  }
  {
    GraphWriter gw("int8");
    peakModel(512, 2048, 8, Precision{"a8w8", "int8", "int8"}, gw);
    std::printf("compile peak_512x2048x8 a8w8: median %.2f ms\n", compileTime(gw, reps) * 1e3);
  }
  {
    GraphWriter gw("fp32");
    tinyModel(gw);
    std::printf("compile tiny model: median %.4f ms\n", compileTime(gw, reps * 10) * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines show as each measurement ends
  if (argc == 4 && std::string(argv[1]) == "rounds") {
    try {
      return rounds(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velkora_cpu_runtime_bench: %s\n", e.what());
      return 1;
    }
  }
  bool quick = false, ratios = false;
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--ratios") ratios = true;
    else if (a == "peak" || a == "resnet" || a == "atrous" || a == "tiny" || a == "concurrent" ||
             a == "compile") cases.push_back(a);
    else {
      std::fprintf(stderr,
                   "usage: velkora_cpu_runtime_bench [--quick] [--ratios] [peak] [resnet] [atrous] [tiny] [concurrent] "
                   "[compile]\n       velkora_cpu_runtime_bench rounds <model folder> <inputs.npz>\n");
      return 2;
    }
  }
  auto want = [&](const char* c) { return cases.empty() || std::find(cases.begin(), cases.end(), c) != cases.end(); };
  const int reps = quick ? 5 : 21;
  if (want("peak")) peakChains(reps);
  if (want("resnet")) resnet(reps);
  if (want("atrous")) atrous(reps);
  if (want("tiny")) tinyLatency(quick ? 200 : 2001);
  if (want("concurrent")) concurrent(reps);
  if (want("compile")) compileTimes(reps);
  if (ratios)
    for (const auto& line : ratioLines) std::printf("%s\n", line.c_str());
  return 0;
}
