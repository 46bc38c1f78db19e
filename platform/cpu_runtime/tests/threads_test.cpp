// How predictions use threads: a prediction's result never depends on how
// many threads ran it (lone, with a fixed thread count, or sharing the
// processors with concurrent predictions), the blocks a large product is cut
// into add up to the right result, a small model runs on the calling thread
// without forming an OpenMP team, and a large one keeps its team's threads
// from one prediction to the next.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "model_builder.hpp"
#include "reference.hpp"

namespace {

using namespace vt;

// Threads of this process, from /proc/self/status.
int processThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Thread ids of this process, from /proc/self/task.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
  return ids;
}

// Products large enough to be split across threads: a linear layer cut into
// column blocks (17 of them, so on most processors also into row parts that
// fill the team's rounds), a batched product of run-time operands cut into row blocks,
// a matmul by a constant [K, N] weight, a convolution, an atrous
// convolution wider than its input (run tap by tap), and a deep
// convolution of a small image (whose channels-last kernel on AVX-512 sums
// in another order for a large team, so it runs on 16-channel blocks), and
// a 1x1 and a depthwise convolution of MobileNetV3's small layers (worth one
// or two threads each, on the team), and a 1x1 convolution of the small
// image into many channels (cut into slices of output channels without
// AVX-512).
void buildHeavy(ModelBuilder& mb, bool int8Weights) {
  constexpr std::int64_t m = 256, k = 256, n = 1088;
  mb.input("x", {m, k}).input("img", {1, 16, 32, 32}).input("deep", {1, 512, 7, 7}).input("small", {1, 40, 28, 28});
  if (int8Weights) {
    std::vector<std::int8_t> q(static_cast<std::size_t>(n * k));
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
    const auto scales = randomFloats(static_cast<std::size_t>(n), 91, 0.0005f, 0.002f);
    mb.weightRaw("w1", "int8", {n, k}, q.data(), q.size(),
                 Map{{"axis", 0}, {"scales", Value(mb.block(scales.data(), scales.size() * 4))}});
  } else {
    mb.weight("w1", {n, k}, randomFloats(static_cast<std::size_t>(n * k), 90, -0.1f, 0.1f));
  }
  mb.weight("b1", {n}, randomFloats(static_cast<std::size_t>(n), 92));
  mb.weight("w2", {n, 300}, randomFloats(static_cast<std::size_t>(n * 300), 93, -0.05f, 0.05f));
  mb.weight("cw", {32, 16, 3, 3}, randomFloats(32 * 16 * 9, 94, -0.2f, 0.2f));
  mb.node("fc", "linear", {"x", "w1", "b1"}, "a", Map{{"activation", "relu"}});
  mb.node("gram", "matmul", {"a", "a"}, "g", Map{{"transpose_a", true}, {"transpose_b", false}});
  mb.node("proj", "matmul", {"a", "w2"}, "p");
  mb.weight("aw", {32, 32, 3, 3}, randomFloats(32 * 32 * 9, 97, -0.1f, 0.1f));
  mb.node("conv", "conv2d", {"img", "cw"}, "c", Map{{"padding", List{1}}, {"activation", "relu"}});
  mb.node("atrous", "conv2d", {"c", "aw"}, "ac", Map{{"padding", List{18}}, {"dilation", List{18, 18}}});
  mb.weight("dw", {512, 512, 3, 3}, randomFloats(512 * 512 * 9, 98, -0.02f, 0.02f));
  mb.node("deepconv", "conv2d", {"deep", "dw"}, "dc", Map{{"padding", List{1}}, {"activation", "relu"}});
  mb.weight("pw", {120, 40, 1, 1}, randomFloats(120 * 40, 100, -0.2f, 0.2f));
  mb.weight("sdw", {120, 1, 5, 5}, randomFloats(120 * 25, 101, -0.2f, 0.2f));
  mb.node("expand", "conv2d", {"small", "pw"}, "e", Map{{"activation", "hardswish"}});
  mb.node("sdw", "depthwise_conv2d", {"e", "sdw"}, "sd", Map{{"padding", List{2}}, {"stride", List{2}}});
  mb.weight("pw2", {512, 512, 1, 1}, randomFloats(512 * 512, 103, -0.05f, 0.05f));
  mb.node("deep1x1", "conv2d", {"deep", "pw2"}, "d1", Map{{"activation", "relu"}});
  mb.output("a").output("g").output("p").output("c").output("ac").output("dc").output("e").output("sd").output("d1");
}

// The inputs of buildHeavy's models.
struct HeavyInputs {
  cr::Tensor x = floatTensor({256, 256}, randomFloats(256 * 256, 95));
  cr::Tensor img = floatTensor({1, 16, 32, 32}, randomFloats(16 * 32 * 32, 96));
  cr::Tensor deep = floatTensor({1, 512, 7, 7}, randomFloats(512 * 49, 99));
  cr::Tensor small = floatTensor({1, 40, 28, 28}, randomFloats(40 * 28 * 28, 102));
  std::vector<cr::Tensor> run(const cr::CompiledModel& model) const {
    return model.predict({x.view(), img.view(), deep.view(), small.view()});
  }
};

TEST(CpuRuntimeThreads, ResultsDoNotDependOnTheTeam) {
  struct Case {
    const char* activation;
    bool int8Weights;
  };
  for (const Case c : {Case{"fp32", false}, Case{"int8", true}}) {
    SCOPED_TRACE(c.activation);
    ModelBuilder mb(c.activation);
    buildHeavy(mb, c.int8Weights);
    auto all = mb.compile();
    auto one = mb.compile(cr::CompileOptions{1});
    auto three = mb.compile(cr::CompileOptions{3});
    const HeavyInputs in;
    const auto want = in.run(*one);
    ASSERT_EQ(want.size(), 9u);
    for (const auto* model : {all.get(), three.get()}) {
      const auto got = in.run(*model);
      for (std::size_t o = 0; o < want.size(); ++o) EXPECT_EQ(got[o].data, want[o].data) << "output " << o;
    }
    // Concurrent predictions each get a smaller share of the processors.
    constexpr int kThreads = 4, kRounds = 3;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          const auto got = in.run(*all);
          for (std::size_t o = 0; o < want.size(); ++o)
            if (got[o].data != want[o].data) ++mismatches[static_cast<std::size_t>(t)];
        }
      });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
}

// Wide layers are cut into column blocks and long products into row blocks;
// every block must land on its own columns and rows.
TEST(CpuRuntimeThreads, BlockedProductsMatchReference) {
  struct Case {
    const char* label;
    std::int64_t m, k, n;
    const char* act;
  };
  const Case cases[] = {
      {"many column blocks, uneven tail", 24, 300, 1003, "relu"},
      {"one row, wide", 1, 2048, 4000, "none"},
      {"tall and narrow: row blocks", 2048, 512, 9, "none"},
      {"column blocks in row parts", 256, 256, 1088, "relu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto x = randomFloats(static_cast<std::size_t>(c.m * c.k), 97);
    const auto w = randomFloats(static_cast<std::size_t>(c.n * c.k), 98, -0.1f, 0.1f);
    const auto b = randomFloats(static_cast<std::size_t>(c.n), 99);
    ModelBuilder mb;
    mb.input("x", {c.m, c.k}).input("bt", {c.k, c.n}).weight("w", {c.n, c.k}, w).weight("b", {c.n}, b);
    mb.node("fc", "linear", {"x", "w", "b"}, "y", Map{{"activation", c.act}});
    mb.node("mm", "matmul", {"x", "bt"}, "z");
    mb.output("y").output("z");
    auto model = mb.compile();
    // bt holds Wᵀ, so z is the same product without bias and activation.
    std::vector<float> wt(w.size());
    for (std::int64_t i = 0; i < c.n; ++i)
      for (std::int64_t j = 0; j < c.k; ++j) wt[static_cast<std::size_t>(j * c.n + i)] = w[static_cast<std::size_t>(i * c.k + j)];
    const auto y = model->predict({floatTensor({c.m, c.k}, x).view(), floatTensor({c.k, c.n}, wt).view()});
    EXPECT_LT(maxRelError(y[0].toFloats(), ref::linear(toDouble(x), toDouble(w), toDouble(b), c.m, c.k, c.n, c.act)), 1e-5);
    EXPECT_LT(maxRelError(y[1].toFloats(), ref::linear(toDouble(x), toDouble(w), {}, c.m, c.k, c.n, "none")), 1e-5);
  }
}

// A large bfloat16 product (on processors with bfloat16 units one library
// call on the whole team, elsewhere column blocks) gives the same bytes on
// every team and the product of its bfloat16 operands.
TEST(CpuRuntimeThreads, LargeBfloat16ProductIsTheSameOnEveryTeam) {
  constexpr std::int64_t m = 256, k = 1024, n = 2048;
  auto x = randomFloats(static_cast<std::size_t>(m * k), 111);
  auto w = randomFloats(static_cast<std::size_t>(n * k), 112, -0.05f, 0.05f);
  // Both operands hold bfloat16 values, as every value of a bf16 graph does.
  for (auto* v : {&x, &w})
    for (float& f : *v) f = cr::bfloat16ToFloat(cr::floatToBFloat16(f));
  const auto b = randomFloats(static_cast<std::size_t>(n), 113);
  ModelBuilder mb("bf16");
  mb.input("x", {m, k}).weight("w", {n, k}, w).weight("b", {n}, b);
  mb.node("fc", "linear", {"x", "w", "b"}, "y", Map{{"activation", "relu"}}).output("y");
  const auto xt = floatTensor({m, k}, x);
  const auto one = mb.compile(cr::CompileOptions{1})->predict({xt.view()});
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(mb.compile(cr::CompileOptions{threads})->predict({xt.view()})[0].data, one[0].data);
  }
  // Rounded to bfloat16 once, at the end: within half its last place (the
  // first rows, against a reference in double).
  constexpr std::int64_t rows = 8;
  const std::vector<float> y = one[0].toFloats();
  const std::vector<float> head(y.begin(), y.begin() + rows * n);
  const std::vector<double> xh(x.begin(), x.begin() + rows * k);
  EXPECT_LT(maxRelError(head, ref::linear(xh, toDouble(w), toDouble(b), rows, k, n, "relu")), 8e-3);
}

// The a8w8 linear layer is cut into column blocks (and row parts) as well:
// each block's scales, bias and column sums belong to its own columns. One output column
// has a zero scale, so the bias and activation are applied after the kernel.
TEST(CpuRuntimeThreads, BlockedInt8LinearMatchesReference) {
  constexpr std::int64_t m = 256, k = 256, n = 1088;
  std::vector<std::int8_t> q(static_cast<std::size_t>(n * k));
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int8_t>(static_cast<int>(i * 53 % 251) - 125);
  auto scales = randomFloats(static_cast<std::size_t>(n), 103, 0.0005f, 0.002f);
  scales[777] = 0.0f;
  const auto b = randomFloats(static_cast<std::size_t>(n), 104);
  auto x = randomFloats(static_cast<std::size_t>(m * k), 105);
  x[5] = 2.0f;  // the largest magnitude: the input's step is 2 / levels
  ModelBuilder mb("int8");
  mb.input("x", {m, k});
  mb.weightRaw("w", "int8", {n, k}, q.data(), q.size(), Map{{"axis", 0}, {"scales", Value(mb.block(scales.data(), scales.size() * 4))}});
  mb.weight("b", {n}, b);
  mb.node("fc", "linear", {"x", "w", "b"}, "y", Map{{"activation", "relu"}}).output("y");
  auto model = mb.compile();
  ASSERT_TRUE(model->operations()[0].int8Kernel);
  const auto y = model->predict({floatTensor({m, k}, x).view()})[0].toFloats();
  const int levels = int8Levels();
  const ref::V xq = quantised(x, 2.0f / static_cast<float>(levels), levels);
  ref::V w(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) w[i] = q[i] * static_cast<double>(scales[i / static_cast<std::size_t>(k)]);
  EXPECT_LT(maxRelError(y, ref::linear(xq, w, toDouble(b), m, k, n, "relu")), 1e-4);
}

// Kernels of very different sizes (column blocks, row blocks, convolutions,
// quantisation) all run on the prediction's one team and start no threads of
// their own: the same threads serve prediction after prediction. (The team
// does follow the machine's load between predictions; a busy test machine
// would change it here, so this model keeps one team whatever the load.)
TEST(CpuRuntimeThreads, PredictionsKeepTheirTeamThreads) {
  for (const bool int8 : {false, true}) {
    SCOPED_TRACE(int8 ? "int8" : "fp32");
    ModelBuilder mb(int8 ? "int8" : "fp32");
    buildHeavy(mb, int8);
    cr::CompileOptions fixed;
    fixed.followLoad = false;
    auto model = mb.compile(fixed);
    const HeavyInputs in;
    in.run(*model);
    const auto before = threadIds();
    for (int i = 0; i < 3; ++i) in.run(*model);
    EXPECT_EQ(threadIds(), before);
  }
}

// A small model does all its work on the calling thread: no OpenMP team is
// formed, so no worker thread is ever started (this test runs in a process of
// its own, so no earlier test has started any).
TEST(CpuRuntimeThreads, SmallModelStaysOnTheCallingThread) {
  const int before = processThreads();
  ASSERT_GT(before, 0);
  ModelBuilder mb;
  mb.input("x", {1, 3, 8, 8});
  mb.weight("cw", {4, 3, 3, 3}, randomFloats(108, 100, -0.5f, 0.5f));
  mb.weight("fw", {10, 4 * 16}, randomFloats(640, 101, -0.2f, 0.2f));
  mb.node("conv", "conv2d", {"x", "cw"}, "a", Map{{"padding", List{1}}, {"activation", "relu"}});
  mb.node("pool", "max_pool2d", {"a"}, "b", Map{{"kernel", List{2}}});
  mb.node("flat", "reshape", {"b"}, "c", Map{{"shape", List{1, -1}}});
  mb.node("fc", "linear", {"c", "fw"}, "d");
  mb.node("gram", "matmul", {"d", "d"}, "e", Map{{"transpose_a", true}, {"transpose_b", false}});
  mb.node("sm", "softmax", {"d"}, "y");
  mb.output("y").output("e");
  auto model = mb.compile();
  const auto x = floatTensor({1, 3, 8, 8}, randomFloats(192, 102));
  for (int i = 0; i < 3; ++i) {
    const auto y = model->predict({x.view()});
    ASSERT_EQ(y.size(), 2u);
  }
  EXPECT_EQ(processThreads(), before);
}

}  // namespace
