// The Core ML layer on its own: moves across file systems,
// dispatch primitives, multi-arrays, and compiled models that predict exactly
// what the runtime predicts on the package itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "velkora/coreml/coreml.hpp"
#include "velkora/coreml/dispatch.hpp"
#include "velkora/cpu_runtime/model.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cm = velkora::coreml;
namespace cr = velkora::cpu_runtime;
using velkora::List;
using velkora::Map;
using velkora::Value;

using TempDir = velkora::test_support::TempDir;

// Runs the layer on real files, threads and memory and checks what callers can observe. The model
// tests share one path: writePackage writes a small linear-layer package, compileModelAtURL turns
// it into a compiled folder, and predictions or plans are read from that. The CPU runtime's own
// prediction on the package is the reference, compared byte for byte. Each test that compiles also
// removes the compiled folder's parent itself. The mover set on the file manager has to be cleared
// again before a real move is tested.
TEST(FileManager, MovesAcrossFileSystemsByCopying) {
  TempDir t{"vkcm_layer"};
  fs::create_directories(t.path() / "src" / "inner");
  std::ofstream(t.path() / "src" / "inner" / "f") << "payload";
  auto& files = cm::NSFileManager::defaultManager();
  // EXDEV is what a rename across file systems reports, so this forces the copying path without a
  // second mount.
  files.setMoverForTesting([](const fs::path&, const fs::path&) { return EXDEV; });
  EXPECT_NO_THROW(files.moveItemAtPath(t.path() / "src", t.path() / "dst"));
  // Cleared before the move further down, which goes through the same manager and is meant to meet
  // the real mover.
  files.setMoverForTesting({});
  EXPECT_FALSE(fs::exists(t.path() / "src"));
  std::ifstream in(t.path() / "dst" / "inner" / "f");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "payload");
  // Nothing but the destination is left beside it.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path())) ++n;
  EXPECT_EQ(n, 1u);

  // An existing destination is refused; other errors keep their code.
  fs::create_directories(t.path() / "other");
  try {
    // The first move left `dst` in place, which is what this one collides with.
    files.moveItemAtPath(t.path() / "other", t.path() / "dst");
    FAIL();
  } catch (const cm::NSErrorException& e) {
    EXPECT_EQ(e.error().domain, cm::kPOSIXErrorDomain);
    EXPECT_EQ(e.error().code, EEXIST);
  }
}

// Folders and files the layer makes are never writable by group or others,
// whatever the umask allows.
TEST(FileManager, WhatItCreatesIsOwnerWritableOnly) {
  TempDir t{"vkcm_layer"};
  auto& files = cm::NSFileManager::defaultManager();
  {
    // A umask of 0 masks no permission bits, so the modes found below are the ones the layer asked
    // for. The scope ends before the checks.
    const velkora::test_support::ScopedUmask open(0);
    // `a` does not exist yet, so this call has to make the parent as well; the next one has its
    // parent already.
    files.createDirectoryAtPath(t.path() / "a" / "b", true);
    files.createDirectoryAtPath(t.path() / "c", false);
    cm::writeAtomically(t.path() / "a" / "b" / "text", "x");
    cm::writeAtomically(t.path() / "a" / "b" / "text", "y");  // over an existing file
  }
  EXPECT_EQ(velkora::test_support::readFile(t.path() / "a" / "b" / "text"), "y");
  // Comparing with an empty list makes a failure print the offending paths.
  EXPECT_EQ(velkora::test_support::writableByOthers(t.path()), std::vector<std::string>{});
}

TEST(FileManager, EnumeratesRegularFilesWithTheirFacts) {
  TempDir t{"vkcm_layer"};
  fs::create_directories(t.path() / "d");
  std::ofstream(t.path() / "d" / ".hidden") << "abc";
  // The link points at the only file, so following it would count that file twice.
  fs::create_symlink(t.path() / "d" / ".hidden", t.path() / "link");
  auto items = cm::NSFileManager::defaultManager().enumerate(t.path());
  // Has to stop the test on failure, because the loop dereferences the result.
  ASSERT_TRUE(items);
  int regular = 0;
  for (const auto& i : *items) {
    if (!i.isRegularFile) continue;
    ++regular;
    EXPECT_EQ(i.url.filename(), ".hidden");
    EXPECT_EQ(i.fileSize, 3);
    EXPECT_TRUE(i.modificationSeconds && i.systemNumber && i.fileNumber);
  }
  EXPECT_EQ(regular, 1);  // the link is not followed
  // A missing folder gives an empty result, not an exception.
  EXPECT_FALSE(cm::NSFileManager::defaultManager().enumerate(t.path() / "missing"));
}

TEST(Dispatch, GroupsSemaphoresAndConcurrentPerform) {
  // The count starts at 0, so the first wait must time out. The signal then comes before the
  // second wait and has to be remembered for it.
  cm::DispatchSemaphore sem(0);
  EXPECT_FALSE(sem.waitFor(std::chrono::milliseconds(10)));
  sem.signal();
  EXPECT_TRUE(sem.waitFor(std::chrono::milliseconds(10)));

  // Blocks on the global queue start without waiting for each other: two
  // blocks that each wait for the other finish only when both run at once.
  cm::DispatchGroup group;
  cm::DispatchSemaphore a(0), b(0);
  std::atomic<int> done{0};
  auto& q = cm::DispatchQueue::global(cm::QualityOfService::UserInitiated);
  q.async(group, [&] {
    a.signal();
    // Run one after the other, the first block would time out on `b` and the second would find `a`
    // already signalled, leaving `done` at 1 instead of 2.
    if (b.waitFor(std::chrono::seconds(10))) ++done;
  });
  q.async(group, [&] {
    b.signal();
    if (a.waitFor(std::chrono::seconds(10))) ++done;
  });
  // The limit of 20 s is longer than the 10 s a block can wait, so blocks run in turn would still
  // end in time and show up in `done`. The blocks use these locals by reference, so they must
  // finish before the test returns.
  EXPECT_TRUE(group.waitFor(std::chrono::seconds(20)));
  EXPECT_EQ(done, 2);

  // Concurrent perform runs every iteration at the same time.
  std::atomic<int> arrived{0};
  std::atomic<int> sawAll{0};
  cm::dispatchApply(4, [&](std::size_t) {
    ++arrived;
    // Holds each iteration until all four have arrived, for at least 10000 * 100 microseconds, or
    // 1 s, before giving up. Run in turn, the iterations would see 1, 2, 3 and 4 arrivals, and
    // `sawAll` would end at 1.
    for (int i = 0; i < 10000 && arrived < 4; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (arrived == 4) ++sawAll;
    // Every iteration throws after counting itself, so the call must contain the exceptions and
    // still run the others.
    throw std::runtime_error("swallowed");
  });
  // Read without further waiting, which relies on dispatchApply returning only after its
  // iterations are done.
  EXPECT_EQ(sawAll, 4);
}

TEST(MultiArray, LayoutAndRefusals) {
  cm::MLMultiArray dense({2, 3, 4}, cm::MLMultiArrayDataType::Float16);
  EXPECT_EQ(dense.strides(), (std::vector<std::int64_t>{12, 4, 1}));
  EXPECT_EQ(dense.count(), 24);
  EXPECT_EQ(dense.storageBytes(), 48u);
  cm::MLMultiArray strided({2, 3}, cm::MLMultiArrayDataType::Float64, {8, 2});
  // The last element lies at 1*8 + 2*2 = 12, so storage spans 13 doubles, 104 bytes, although the
  // array has only 6 elements.
  EXPECT_EQ(strided.storageBytes(), (8 + 2 * 2 + 1) * 8u);
  EXPECT_THROW(cm::MLMultiArray({-1}, cm::MLMultiArrayDataType::Float32), cm::NSErrorException);
  EXPECT_THROW(cm::MLMultiArray({1, 2}, cm::MLMultiArrayDataType::Float32, {1}), cm::NSErrorException);
  // The dense strides {4, 1} still fit. The count check refuses the first extent: the cap divided
  // by it is 0, and 1 > 0.
  EXPECT_THROW(cm::MLMultiArray({INT64_MAX / 2, 4}, cm::MLMultiArrayDataType::Int32), cm::NSErrorException);
}

TEST(MultiArray, OverMemoryItDoesNotAllocate) {
  float owned[6] = {1, 2, 3, 4, 5, 6};
  {
    // Borrowed: read in place, never released (a release of this stack
    // memory would fail under the address sanitizer).
    cm::MLMultiArray borrowed(owned, {2, 3}, cm::MLMultiArrayDataType::Float32, {3, 1}, {});
    const cm::MLMultiArray copy = borrowed;
    // A copy keeps the address: copying an array shares its memory and does not duplicate the
    // elements.
    EXPECT_EQ(copy.dataPointer(), owned);
    EXPECT_EQ(copy.count(), 6);
    EXPECT_EQ(copy.storageBytes(), 24u);
  }
  // With a deallocator: called once, with the pointer, when the last copy goes.
  int calls = 0;
  void* released = nullptr;
  auto* heap = new float[4]();
  {
    cm::MLMultiArray a(heap, {4}, cm::MLMultiArrayDataType::Float32, {1}, [&](void* p) {
      ++calls;
      released = p;
      delete[] static_cast<float*>(p);
    });
    { const cm::MLMultiArray b = a; }
    // The inner copy is gone, but `a` still holds the memory.
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(released, heap);

  // With a zero extent no byte is reached, so a null pointer is accepted.
  EXPECT_NO_THROW(cm::MLMultiArray(nullptr, {0, 3}, cm::MLMultiArrayDataType::Float32, {3, 1}, {}));
  struct Refused {
    const char* what;
    void* data;
    std::vector<std::int64_t> shape, strides;
  } refused[] = {
      {"no data for its elements", nullptr, {2}, {1}},
      {"strides that do not match its extents", owned, {2, 3}, {1}},
      {"a negative extent", owned, {-1}, {1}},
      {"a negative stride", owned, {2}, {-1}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    // The deallocator below only counts and frees nothing, since some rows pass stack memory.
    calls = 0;
    EXPECT_THROW(
        cm::MLMultiArray(r.data, r.shape, cm::MLMultiArrayDataType::Float32, r.strides, [&](void*) { ++calls; }),
        cm::NSErrorException);
    EXPECT_EQ(calls, 0) << "a refused array leaves the memory to its owner";
  }
}

// A package of one linear layer per weight encoding.
fs::path writePackage(const fs::path& dir, const std::string& encoding, const std::string& activation) {
  // Both parts go into the name so that packages in one folder stay apart, such as int8-fp32 and
  // int8-int8.
  const fs::path pkg = dir / (encoding + "-" + activation + ".mlpackage");
  fs::create_directories(pkg);
  std::ofstream bin(pkg / "weights.bin", std::ios::binary);
  std::int64_t offset = 0;
  // Appends a block to the weight file and returns where it lies. `offset` is tracked by hand, so
  // every write to the file must go through here.
  auto put = [&](const void* p, std::size_t n) {
    bin.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    Map m{{"offset", offset}, {"bytes", static_cast<std::int64_t>(n)}};
    offset += static_cast<std::int64_t>(n);
    return m;
  };
  const int rows = 8, cols = 16;
  // Two 4-bit codes share a byte: 128 weights take 128 bytes in `q` and 64 in `q4`.
  std::vector<std::uint8_t> q(rows * cols), q4(rows * cols / 2);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::uint8_t>((i * 37) % 251);
  for (std::size_t i = 0; i < q4.size(); ++i) q4[i] = static_cast<std::uint8_t>((i * 91) % 256);
  // Sized for the largest use: 16 scales are two per row, and 128 table entries are 16 for each of
  // the 8 rows.
  std::vector<float> scales(rows * 2, 0.0f), lut(16 * rows);
  for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = 0.01f + 0.003f * static_cast<float>(i);
  for (std::size_t i = 0; i < lut.size(); ++i) lut[i] = -0.3f + 0.011f * static_cast<float>(i);
  Map w{{"name", "w"}, {"shape", List{Value(rows), Value(cols)}}, {"file", "weights.bin"}, {"encoding", encoding}};
  Map data;
  if (encoding == "float16" || encoding == "bfloat16") {
    std::vector<std::uint16_t> h(rows * cols);
    for (std::size_t i = 0; i < h.size(); ++i) {
      // Steps of 1/128 from -0.5 to 0.4921875. Each value needs at most 7 significant bits, so
      // both 16-bit formats hold it exactly.
      const float f = -0.5f + 0.0078125f * static_cast<float>(i);
      h[i] = encoding == "float16" ? cr::floatToHalf(f) : cr::floatToBFloat16(f);
    }
    data = put(h.data(), h.size() * 2);
  } else if (encoding == "int8") {
    data = put(q.data(), q.size());
    w.set("axis", 0);
    // One scale per row along axis 0, so only the first 8 of the 16 floats are written.
    w.set("scales", Value(put(scales.data(), rows * 4)));
  } else if (encoding == "int4") {
    data = put(q4.data(), q4.size());
    // Blocks of 8 split the 16 columns in two, which gives 8 * 2 = 16 scales and as many biases.
    w.set("block_size", 8);
    w.set("scales", Value(put(scales.data(), scales.size() * 4)));
    // The biases borrow the first 16 values of `lut`; the length follows `scales`, not `lut`.
    w.set("biases", Value(put(lut.data(), scales.size() * 4)));
  } else if (encoding == "lut4") {
    data = put(q4.data(), q4.size());
    w.set("lut_per_channel", true);
    w.set("lut", Value(put(lut.data(), lut.size() * 4)));
  }
  // The weight's own block is recorded here; scales, biases and tables carry their own offsets in
  // nested maps.
  w.set("offset", data.at("offset"));
  w.set("bytes", data.at("bytes"));
  // Closing flushes the weights, so they are on file before the caller loads the package.
  bin.close();
  Map graph{{"format", "velkora-graph"}, {"version", 1}, {"activation", activation},
            {"inputs", List{Map{{"name", "x"}, {"dtype", "float32"}, {"shape", List{Value(2), Value(cols)}}}}},
            {"outputs", List{Map{{"name", "y"}}}}, {"weights", List{Value(std::move(w))}},
            {"nodes", List{Map{{"name", "fc"}, {"op", "linear"}, {"inputs", List{Value("x"), Value("w")}}, {"outputs", List{Value("y")}}}}}};
  std::ofstream(pkg / "graph.json") << velkora::compactJson(graph);
  return pkg;
}

TEST(CompiledModel, PredictsBitForBitWhatThePackagePredicts) {
  TempDir t{"vkcm_layer"};
  struct Case {
    const char* encoding;
    const char* activation;
  } cases[] = {{"float16", "fp32"}, {"bfloat16", "fp32"}, {"int8", "fp32"}, {"int8", "int8"},
               {"int4", "fp32"},    {"lut4", "fp32"},     {"float16", "fp16"}};
  std::vector<float> x(32);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i)) * 2.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.activation);
    const fs::path pkg = writePackage(t.path(), c.encoding, c.activation);
    // The reference result comes from the same package that is compiled below, so both sides read
    // identical weights.
    const auto direct = cr::loadModel(pkg / "graph.json");
    const auto xt = cr::Tensor::fromFloats(cr::DType::Float32, {2, 16}, x);
    const auto want = direct->predict({xt.view()});

    const fs::path compiled = cm::MLModel::compileModelAtURL(pkg);
    EXPECT_EQ(compiled.extension(), ".mlmodelc");
    auto model = cm::MLModel::modelWithContentsOfURL(compiled, {cm::MLComputeUnits::CPUAndNeuralEngine});
    cm::MLMultiArray in({2, 16}, cm::MLMultiArrayDataType::Float32);
    // 2 * 16 floats of 4 bytes are 128 bytes. The array is dense, so one copy fills it.
    std::memcpy(in.dataPointer(), x.data(), 128);
    cm::MLDictionaryFeatureProvider provider({{"x", cm::MLFeatureValue::featureValueWithMultiArray(in)}});
    auto out = model->predictionFromFeatures(provider);
    const auto* y = out->featureValueForName("y")->multiArrayValue();
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(y->count(), 16);
    // Compares the raw bits of 2 * 8 floats, 64 bytes, with no tolerance: a different order of
    // rounding would already fail.
    EXPECT_EQ(std::memcmp(y->dataPointer(), want[0].data.data(), 64), 0);
    fs::remove_all(compiled.parent_path());
  }
}

// The layer offers what it runs on: the CPU, which every compute plan names,
// and no other device, also on a machine with a graphics card.
TEST(ComputeDevices, TheCpuOnly) {
  EXPECT_EQ(cm::MLAllComputeDevices(), std::vector<cm::MLComputeDevice>{cm::MLComputeDevice::CPU});
}

// A compiled model is owner-writable only, whatever the umask: the cache
// moves it as it is into a folder others may read.
TEST(CompiledModel, IsOwnerWritableOnly) {
  TempDir t{"vkcm_layer"};
  const fs::path pkg = writePackage(t.path(), "float16", "fp32");
  fs::path compiled;
  {
    // Covers the compilation only; the package was written under the normal umask.
    const velkora::test_support::ScopedUmask open(0);
    compiled = cm::MLModel::compileModelAtURL(pkg);
  }
  std::vector<std::string> writable = velkora::test_support::writableByOthers(compiled);
  struct stat st {};
  EXPECT_EQ(::stat(compiled.c_str(), &st), 0);
  // The compiled folder's own mode is tested here and entered as ".", so it is reported in the
  // same list as its contents.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) writable.insert(writable.begin(), ".");
  fs::remove_all(compiled.parent_path());
  EXPECT_EQ(writable, std::vector<std::string>{});
}

// Inputs lent to a prediction are read where they lie (converted first only
// when misaligned) and left as they were; outputs belong to the prediction
// alone and outlive the inputs, the model and other models' outputs.
TEST(CompiledModel, ReadsLentInputsInPlaceAndHandsOutOutputsOfItsOwn) {
  TempDir t{"vkcm_layer"};
  const fs::path pkg = writePackage(t.path(), "float16", "fp32");
  std::vector<float> x(32);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(static_cast<float>(i)) * 3.0f;
  const auto want =
      cr::loadModel(pkg / "graph.json")->predict({cr::Tensor::fromFloats(cr::DType::Float32, {2, 16}, x).view()});
  const fs::path compiled = cm::MLModel::compileModelAtURL(pkg);
  // The offset of 2 puts the floats off their 4-byte alignment, which exercises the converting
  // path; 0 exercises reading in place.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(offset);
    auto model = cm::MLModel::modelWithContentsOfURL(compiled, {cm::MLComputeUnits::CPUOnly});
    auto other = cm::MLModel::modelWithContentsOfURL(compiled, {cm::MLComputeUnits::CPUOnly});
    // Held through a pointer so that the memory can be freed while the outputs are still in use.
    auto buffer = std::make_unique<std::vector<std::byte>>(128 + offset);
    std::byte* at = buffer->data() + offset;
    std::memcpy(at, x.data(), 128);
    // Covers the whole buffer, including the bytes before a shifted input.
    const std::vector<std::byte> before = *buffer;
    std::shared_ptr<const cm::MLFeatureProvider> out, again, others;
    {
      // The provider and its borrowed array end with this block, before any output is read. The
      // empty deallocator leaves the memory with `buffer`.
      const cm::MLDictionaryFeatureProvider lent(
          {{"x", cm::MLFeatureValue::featureValueWithMultiArray(
                     cm::MLMultiArray(at, {2, 16}, cm::MLMultiArrayDataType::Float32, {16, 1}, {}))}});
      out = model->predictionFromFeatures(lent);
      // A second run on the same model shows whether it hands out its first output's memory again.
      again = model->predictionFromFeatures(lent);
      others = other->predictionFromFeatures(lent);
    }
    EXPECT_EQ(*buffer, before) << "a prediction never writes its inputs";
    const auto* y = out->featureValueForName("y")->multiArrayValue();
    ASSERT_NE(y, nullptr);
    const auto* begin = static_cast<const std::byte*>(y->dataPointer());
    // The output must lie entirely before or entirely after the input buffer, so that no part of
    // it overlaps.
    EXPECT_TRUE(begin + y->storageBytes() <= buffer->data() || begin >= buffer->data() + buffer->size());
    EXPECT_NE(again->featureValueForName("y")->multiArrayValue()->dataPointer(), y->dataPointer());
    EXPECT_NE(others->featureValueForName("y")->multiArrayValue()->dataPointer(), y->dataPointer());
    // What an output pointed into would be gone now.
    buffer.reset();
    // Both the model that made `out` and `again` and the unrelated one go before the values are
    // compared, so an output that relied on either would show here.
    model.reset();
    others.reset();
    other.reset();
    ASSERT_EQ(y->count(), 16);
    EXPECT_EQ(y->shape(), (std::vector<std::int64_t>{2, 8}));
    EXPECT_EQ(y->strides(), (std::vector<std::int64_t>{8, 1}));
    EXPECT_EQ(std::memcmp(y->dataPointer(), want[0].data.data(), 64), 0);
    // The first result was compared just above, and the second must match as well: neither run may
    // have overwritten the other.
    EXPECT_EQ(std::memcmp(again->featureValueForName("y")->multiArrayValue()->dataPointer(), want[0].data.data(), 64),
              0);
  }
  fs::remove_all(compiled.parent_path());
}

TEST(ComputePlan, EveryOperationRunsOnTheCpu) {
  TempDir t{"vkcm_layer"};
  const fs::path compiled = cm::MLModel::compileModelAtURL(writePackage(t.path(), "int8", "int8"));
  for (auto units : {cm::MLComputeUnits::CPUOnly, cm::MLComputeUnits::CPUAndGPU, cm::MLComputeUnits::All,
                     cm::MLComputeUnits::CPUAndNeuralEngine}) {
    SCOPED_TRACE(static_cast<int>(units));
    cm::DispatchSemaphore done(0);
    std::shared_ptr<const cm::MLComputePlan> plan;
    // The result arrives through a callback that fills `plan` by reference, so it must be stored
    // before the signal and read only after the wait.
    cm::MLComputePlan::loadContentsOfURL(compiled, {units}, [&](auto p, auto) {
      plan = std::move(p);
      done.signal();
    });
    ASSERT_TRUE(done.waitFor(std::chrono::seconds(30)));
    ASSERT_TRUE(plan && plan->modelStructure().program);
    const auto& ops = plan->modelStructure().program->functions.at("main").block.operations;
    std::vector<std::string> names;
    for (const auto& op : ops) {
      names.push_back(op.operatorName);
      const auto usage = plan->computeDeviceUsageForMLProgramOperation(op);
      // Finding the prefix at position 0 is a starts-with test.
      if (op.operatorName.rfind("constexpr_", 0) == 0) {
        EXPECT_FALSE(usage);  // decoded at compile time: no work when the model runs
      } else {
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->preferredComputeDevice, cm::MLComputeDevice::CPU);
      }
    }
    // The int8 weight brings the constant dequantize and the int8 activation brings the quantize
    // ahead of the linear layer, so this also fixes their order.
    EXPECT_EQ(names, (std::vector<std::string>{"constexpr_affine_dequantize", "quantize", "linear"}));
  }
  // A plan of something that is not a compiled model fails with an error.
  std::optional<cm::NSError> error;
  cm::DispatchSemaphore done(0);
  cm::MLComputePlan::loadContentsOfURL(t.path() / "nothing", {}, [&](auto, auto e) {
    // Stored before the signal, as above, so the test sees it once the wait returns.
    error = e;
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(30)));
  // Checked before the code is read, since a load that reported no error would leave this empty.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, cm::MLModelErrorLoad);
  fs::remove_all(compiled.parent_path());
}

}  // namespace
