// Many threads predicting on one compiled model get exactly the bytes a lone
// prediction gets, for their own inputs (run under the tsan preset too).
#include <gtest/gtest.h>

#include <thread>

#include "model_builder.hpp"

namespace {

using namespace vt;

// A small network touching the oneDNN, OpenBLAS and own-loop kernels.
void buildNetwork(ModelBuilder& mb) {
  mb.input("x", {1, 3, 12, 12});
  mb.weight("c1", {8, 3, 3, 3}, randomFloats(216, 50, -0.5f, 0.5f)).weight("c1b", {8}, randomFloats(8, 51));
  mb.weight("dw", {8, 1, 3, 3}, randomFloats(72, 52, -0.5f, 0.5f));
  // The 2x2 pooling leaves 8 channels of 6 x 6, so the flattened row has 8 * 36 = 288 values, and
  // 10 rows of weights take 2880.
  mb.weight("fc", {10, 8 * 36}, randomFloats(2880, 53, -0.1f, 0.1f)).weight("fcb", {10}, randomFloats(10, 54));
  mb.weight("se1", {2, 8}, randomFloats(16, 55)).weight("se1b", {2}, randomFloats(2, 56));
  mb.weight("se2", {8, 2}, randomFloats(16, 57)).weight("se2b", {8}, randomFloats(8, 58));
  mb.node("conv", "conv2d", {"x", "c1", "c1b"}, "a", Map{{"padding", List{1}}, {"activation", "relu"}});
  mb.node("dw", "depthwise_conv2d", {"a", "dw"}, "b", Map{{"padding", List{1}}, {"activation", "hardswish"}});
  mb.node("se", "squeeze_excite", {"b", "se1", "se1b", "se2", "se2b"}, "c");
  mb.node("pool", "max_pool2d", {"c"}, "d", Map{{"kernel", List{2}}});
  mb.node("flat", "reshape", {"d"}, "e", Map{{"shape", List{1, -1}}});
  mb.node("fc", "linear", {"e", "fc", "fcb"}, "f");
  mb.node("sm", "softmax", {"f"}, "y");
  // The early value "a" is an output too, so it must survive until the run ends, and damage to it
  // shows directly.
  mb.output("y").output("a");
}

TEST(CpuRuntimeConcurrency, ThreadsShareOneModel) {
  for (const char* activation : {"fp32", "fp16"}) {
    SCOPED_TRACE(activation);
    ModelBuilder mb(activation);
    buildNetwork(mb);
    auto model = mb.compile();
    constexpr int kInputs = 3, kThreads = 8, kRounds = 6;
    std::vector<cr::Tensor> inputs;
    std::vector<std::vector<cr::Tensor>> expected;
    for (int i = 0; i < kInputs; ++i) {
      inputs.push_back(floatTensor({1, 3, 12, 12}, randomFloats(432, 60 + static_cast<unsigned>(i))));
      // Computed one after another before a thread starts, as the bytes to compare with.
      expected.push_back(model->predict({inputs.back().view()}));
    }
    // If two inputs gave equal results, a thread that received another's answer would go
    // unnoticed.
    ASSERT_NE(expected[0][0].data, expected[1][0].data);
    // One counter per thread, so the test adds no data race of its own; they are read after the
    // joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          // Neighbouring threads start on different inputs, and 6 rounds take each thread through
          // all 3 inputs twice. Thread 4 in round 3 uses input 7 % 3 = 1.
          const int which = (t + r) % kInputs;
          const auto got = model->predict({inputs[static_cast<std::size_t>(which)].view()});
          for (std::size_t o = 0; o < got.size(); ++o)
            if (got[o].data != expected[static_cast<std::size_t>(which)][o].data) ++mismatches[static_cast<std::size_t>(t)];
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
}

}  // namespace
