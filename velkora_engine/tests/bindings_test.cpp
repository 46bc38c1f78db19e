// Binding every build of the test engine: through the table, symbol by
// symbol, and the builds that must be refused.
#include "velkora/engine_bindings.hpp"

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora {
namespace {

using testing::openTestEngine;
using testing::TestEngineControl;
using testing::testEnginePath;

// Slot i lies at 8 + 8 * i, after the version at the start: vk_session_close is number 13, so 8 +
// 104 = 112.
TEST(TableOffsets, FollowTheTableLayout) {
  const std::pair<const char*, std::size_t> slots[] = {
      {"vk_abi_version", 8},           {"vk_backend_name", 16},
      {"vk_backend_available", 24},    {"vk_backend_targets", 32},
      {"vk_backend_versions", 40},     {"vk_session_open", 48},
      {"vk_session_io_spec", 56},      {"vk_session_predict", 64},
      {"vk_session_predict_batch", 72}, {"vk_session_timed_loop", 80},
      {"vk_session_concurrency_probe", 88}, {"vk_session_contention_probe", 96},
      {"vk_session_placement", 104},   {"vk_session_close", 112},
      {"vk_free", 120},                {"vk_tensors_free", 128},
  };
  for (const auto& [symbol, offset] : slots) {
    SCOPED_TRACE(symbol);
    EXPECT_EQ(tableOffsetOf(symbol), offset);
  }
  try {
    tableOffsetOf("vk_session_reset");
    // FAIL records the failure and returns from the test, so it can't end up in the handler below.
    FAIL() << "no such slot";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "no table entry for vk_session_reset");
  }
}

TEST(Bindings, EveryBuildBindsTheWayItOffers) {
  struct Case {
    const char* folder;
    const char* base;
    const char* engine;
    // Whether the binding should go through the entry function, which is looked up by engine name,
    // or fall back to single symbols.
    bool throughTable;
    const char* name;
    int abi;
  };
  // Every row must bind, even the build that answers ABI 1 and the one that calls itself litert
  // when bound for onnxruntime. Binding leaves both answers for its caller to judge.
  const Case cases[] = {
      {"table", "VelkoraMLXDynamic", "mlx", true, "mlx", 2},
      {"table", "VelkoraCoreMLDynamic", "coreml", true, "coreml", 2},
      {"symbols", "velkora_ort", "onnxruntime", false, "onnxruntime", 2},
      {"symbols", "velkora_litert", "litert", false, "litert", 2},
      {"both", "VelkoraMLXDynamic", "mlx", true, "mlx", 2},
      // The same library bound for another engine has no entry of that name.
      {"both", "VelkoraMLXDynamic", "onnxruntime", false, "mlx", 2},
      {"wrong_abi", "VelkoraMLXDynamic", "mlx", true, "mlx", 1},
      {"other_engine", "velkora_ort", "onnxruntime", false, "litert", 2},
      {"no_placement", "velkora_ort", "onnxruntime", false, "onnxruntime", 2},
      {"null_slot", "VelkoraCoreMLDynamic", "coreml", true, "coreml", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.base + " for " + c.engine);
    TestEngineControl control(testEnginePath(c.folder, c.base));
    // Two rows use the same "both" build, so counts from the earlier one must not add to the
    // later.
    control.reset();
    auto b = bindingsFor(openTestEngine(c.folder, c.base), c.engine);
    EXPECT_EQ(b.throughTable(), c.throughTable);
    EXPECT_EQ(control.calls("entry"), c.throughTable ? 1 : 0);
    EXPECT_EQ(b.vk_abi_version(), c.abi);
    EXPECT_STREQ(b.vk_backend_name(), c.name);
    char* targets = b.vk_backend_targets();
    ASSERT_NE(targets, nullptr);
    // The engine allocated this text, so it goes back through the engine's own vk_free; otherwise
    // the live allocation count at the end would not be 0.
    b.vk_free(targets);
    // The one call is the test's own: binding doesn't ask for the ABI version.
    EXPECT_EQ(control.calls("abi"), 1);
    EXPECT_EQ(control.calls("entry"), c.throughTable ? 1 : 0) << "the entry is called once per binding";
    EXPECT_EQ(control.liveAllocations(), 0);
  }
}

// An entry that answers NULL is an error of its own; the binding doesn't fall back to single
// symbols.
TEST(Bindings, AnEntryWithoutTableMakesTheLibraryUnusable) {
  try {
    bindingsFor(openTestEngine("null_entry", "VelkoraCoreMLDynamic"), "coreml");
    FAIL() << "bound a library whose entry answers NULL";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "vk_get_api_coreml returned no function table");
  }
}

// A missing operation fails at its first use, every time, and never calls
// through NULL; everything else works.
TEST(Bindings, AMissingOperationFailsOnlyWhenUsed) {
  struct Case {
    const char* folder;
    const char* base;
    const char* engine;
    const char* message;
  };
  // The message tells the two causes apart: a symbol that isn't exported, and a table whose slot
  // holds NULL.
  const Case cases[] = {
      {"no_placement", "velkora_ort", "onnxruntime", "Failed to lookup symbol 'vk_session_placement': not exported"},
      {"null_slot", "VelkoraCoreMLDynamic", "coreml",
       "Failed to lookup symbol 'vk_session_placement': its slot in the function table is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    TestEngineControl control(testEnginePath(c.folder, c.base));
    control.reset();
    FfiBackend backend(bindingsFor(openTestEngine(c.folder, c.base), c.engine), "onnx", {});
    EXPECT_TRUE(backend.available());
    // Opening and predicting come first, to show that the missing placement function harms nothing
    // else.
    auto session = backend.open(testing::variant("plain"), backend.targets().front());
    auto out = session->predict(ArrayMap{{"x", testing::f32({2}, {1, 2})}});
    EXPECT_TRUE(out.contains("out_x"));
    // Asks twice, so that a binding which reports the gap once and then calls through the empty
    // pointer is caught.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        backend.placement(*session);
        FAIL() << "placement without a function";
      } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
    // Placement was never entered, so the errors came from the binding rather than from the
    // engine.
    EXPECT_EQ(control.calls("placement"), 0);
  }
}

}  // namespace
}  // namespace velkora
