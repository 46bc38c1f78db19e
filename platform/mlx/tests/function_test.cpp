// compile and imported functions of the MLX layer.
#include <gtest/gtest.h>

#include <cstring>

#include "mlxfn_fixture.hpp"
#include "velkora/mlx/mlx.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace mx = velkora::mlx;
namespace fs = std::filesystem;
using velkora::Map;
using velkora::Value;

namespace {

// Exercises traced and imported functions from call to result. Tracing is driven with bodies that
// count their runs or fail, so reuse of a trace shows in the run count and in traceCount. Import
// tests build a small model, write it as an archive into a temporary folder, some with extra
// members or altered bytes, and import that file. Where numbers matter, the same model run
// directly by the runtime supplies the expected ones.
mx::Array floats(const std::vector<float>& v, mx::Shape shape) {
  return mx::Array(v.data(), v.size() * 4, std::move(shape), mx::Dtype::float32);
}

// Reading the bytes also evaluates a pending array, so in many tests this is the step that runs
// the graph. The array must hold float32 elements.
std::vector<float> floatsOf(const mx::Array& a) {
  const auto b = a.bytes();
  std::vector<float> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// The body doubles its argument with a conversion round trip and counts how
// often it runs.
struct CountingBody {
  // A pointer, because compile takes the body by value and the counter has to stay the test's own
  // variable.
  int* runs;
  std::vector<mx::Array> operator()(const std::vector<mx::Array>& args) const {
    ++*runs;
    // Thrown after the count goes up, so failed traces are counted too. Only the signature with
    // one extent of 3 fails; (1, 3) would pass.
    if (args.at(0).shape().size() == 1 && args[0].shape()[0] == 3) throw mx::Error("three is refused");
    // Going to float64 and back leaves every float as it was, so the tests expect their input
    // again; an int32 argument comes back as float32.
    return {mx::astype(mx::astype(args[0], mx::Dtype::float64), mx::Dtype::float32)};
  }
};

TEST(MlxCompile, TracesOncePerShapeAndTypeAndReplaysWithNewArguments) {
  int runs = 0;
  mx::CompiledFunction f = mx::compile(CountingBody{&runs});
  EXPECT_EQ(floatsOf(f({floats({1, 2}, {2})})[0]), (std::vector<float>{1, 2}));
  EXPECT_EQ(floatsOf(f({floats({5, 6}, {2})})[0]), (std::vector<float>{5, 6})) << "the replay sees the new data";
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(f.traceCount(), 1u);

  // The results are dropped unevaluated, yet the runs are counted, because tracing happens in the
  // call itself. The same four values as {4} and as {2, 2} have different signatures.
  f({floats({1, 2, 3, 4}, {4})});
  f({floats({1, 2, 3, 4}, {2, 2})});
  const std::vector<std::int32_t> ints{1, 2};
  f({mx::Array(ints.data(), 8, {2}, mx::Dtype::int32)});
  EXPECT_EQ(runs, 4) << "a new shape, a new rank and a new element type each trace";
  EXPECT_EQ(f.traceCount(), 4u);
}

// A trace is stored only after the body has returned, so the count stays 0 and the second call
// runs the body again, which makes 2 runs.
TEST(MlxCompile, AFailedTraceIsNotKept) {
  int runs = 0;
  mx::CompiledFunction f = mx::compile(CountingBody{&runs});
  EXPECT_THROW(f({floats({1, 2, 3}, {3})}), mx::Error);
  EXPECT_EQ(f.traceCount(), 0u);
  EXPECT_THROW(f({floats({1, 2, 3}, {3})}), mx::Error) << "the second call traces again and fails the same way";
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(floatsOf(f({floats({7}, {1})})[0]), (std::vector<float>{7})) << "other signatures are unaffected";
}

// A placeholder has a type and a shape but neither data nor an operation, so there is nothing to
// evaluate. The error leaves through the body, and no trace is stored.
TEST(MlxCompile, EvaluatingAnArgumentWhileTracingFails) {
  mx::CompiledFunction f = mx::compile([](const std::vector<mx::Array>& args) {
    mx::eval(args);
    return args;
  });
  EXPECT_THROW(f({floats({1}, {1})}), mx::Error);
  EXPECT_EQ(f.traceCount(), 0u);
}

class MlxImport : public ::testing::Test {
 protected:
  velkora::test_support::TempDir dir_{"velkora_mlx_test"};
  // Built from dir_, and members are initialised in the order they are declared, so this has to
  // stay below it.
  fs::path file_ = dir_.path() / "function.mlxfn";
};

TEST_F(MlxImport, CallsTheExportedFunctionAsTheRuntimeRunsTheGraph) {
  vt::ModelBuilder b;
  vt::linearModel(b, 4, 3);
  vt::writeMlxfn(b, file_, vt::mlxExporter("0.32.2"));
  // The reference: the same graph compiled straight from the builder, without passing through an
  // archive.
  const auto direct = b.compile();

  const mx::ImportedFunction fn = mx::importFunction(file_);
  EXPECT_EQ(fn.exporterVersion(), "0.32.2");
  EXPECT_EQ(fn.inputCount(), 1u);
  EXPECT_EQ(fn.outputCount(), 1u);

  const std::vector<float> x = vt::randomFloats(4, 11);
  const auto outs = fn({floats(x, {1, 4})});
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_FALSE(outs[0].evaluated()) << "the call only schedules the work";
  EXPECT_EQ(outs[0].shape(), (mx::Shape{1, 3}));
  mx::eval(outs);
  const auto want = direct->predict({vt::floatTensor({1, 4}, x).view()});
  // Compared without a tolerance, since both sides run the same graph on the same input.
  EXPECT_EQ(floatsOf(outs[0]), want[0].toFloats());

  // Through compile: traced with placeholders, replayed on new data.
  mx::CompiledFunction compiled = mx::compile([fn](const std::vector<mx::Array>& a) { return fn(a); });
  // Both seeds give the same shape, so the first call traces and the second replays. Matching the
  // reference on seed 13 shows that the replay carries the new argument through to the model.
  for (unsigned seed : {12u, 13u}) {
    const auto xs = vt::randomFloats(4, seed);
    EXPECT_EQ(floatsOf(compiled({floats(xs, {1, 4})})[0]),
              direct->predict({vt::floatTensor({1, 4}, xs).view()})[0].toFloats());
  }
  EXPECT_EQ(compiled.traceCount(), 1u);
}

TEST_F(MlxImport, BFloat16OutputsKeepTheirType) {
  vt::ModelBuilder b;
  vt::linearModel(b, 2, 2, "bfloat16");
  vt::writeMlxfn(b, file_, vt::mlxExporter());
  const auto outs = mx::importFunction(file_)({floats({1, 2}, {1, 2})});
  EXPECT_EQ(outs.at(0).dtype(), mx::Dtype::bfloat16);
  // Two elements of 2 bytes each; had the output been widened to float32, there would be 8 bytes.
  EXPECT_EQ(outs[0].bytes().size(), 4u);
}

// The refusal comes from the call itself, so no result has to be evaluated to see it.
TEST_F(MlxImport, RefusesCallsOfAnotherSignature) {
  vt::ModelBuilder b;
  vt::linearModel(b, 4, 3);
  vt::writeMlxfn(b, file_, vt::mlxExporter());
  const mx::ImportedFunction fn = mx::importFunction(file_);
  const std::vector<std::int32_t> ints(4);
  struct Case {
    const char* what;
    std::vector<mx::Array> args;
    const char* text;
  };
  // The last two cases separate the two checks: one has the right type with a wrong extent, the
  // other the right shape, 4 * 4 = 16 bytes, with a wrong type.
  const Case cases[] = {
      {"no arguments", {}, "called with 0 arguments, it takes 1"},
      {"two arguments", {floats({1, 2, 3, 4}, {1, 4}), floats({1, 2, 3, 4}, {1, 4})}, "called with 2 arguments"},
      {"shape", {floats({1, 2, 3}, {1, 3})}, "argument 0 is float32 (1, 3), the function takes float32 (1, 4)"},
      {"type", {mx::Array(ints.data(), 16, {1, 4}, mx::Dtype::int32)}, "argument 0 is int32 (1, 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      fn(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const mx::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST_F(MlxImport, RefusesFilesThatAreNotExportedFunctions) {
  struct Case {
    const char* what;
    Value exporter;
    std::vector<std::pair<std::string, std::string>> extra;
    bool breakWeights;
    const char* text;
  };
  // The clash between sub and sub/w.bin is given in both orders, because the answer must not
  // depend on which member comes first in the archive.
  const Case cases[] = {
      {"no exporter", Value(), {}, false, "was not exported by mlx"},
      {"another exporter", Map{{"name", "onnx"}, {"version", "1"}}, {}, false, "was not exported by mlx"},
      {"version not a text", Map{{"name", "mlx"}, {"version", 0.32}}, {}, false, "was not exported by mlx"},
      {"member outside the folder", vt::mlxExporter(), {{"../escape.bin", "x"}}, false, "outside its folder"},
      {"absolute member", vt::mlxExporter(), {{"/tmp/escape.bin", "x"}}, false, "outside its folder"},
      {"a file inside a file",
       vt::mlxExporter(),
       {{"sub", "x"}, {"sub/w.bin", "y"}},
       false,
       "holds sub both as a file and as a folder"},
      {"a file over a folder",
       vt::mlxExporter(),
       {{"sub/w.bin", "y"}, {"sub", "x"}},
       false,
       "holds sub both as a file and as a folder"},
      {"weights missing", vt::mlxExporter(), {}, true, "does not compile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vt::ModelBuilder b;
    vt::linearModel(b, 4, 3);
    // Names a file the archive does not hold, so the name checks pass and the failure comes from
    // compiling the graph.
    if (c.breakWeights) b.graph()["weights"].asList()[0]["file"] = "absent.bin";
    vt::writeMlxfn(b, file_, c.exporter, c.extra);
    try {
      mx::importFunction(file_);
      ADD_FAILURE() << "imported";
    } catch (const mx::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // The scratch folder lies directly in the temporary folder, so "../escape.bin" would have landed
  // exactly here.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escape.bin"));

  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the import reads it.
  std::ofstream(file_, std::ios::binary) << "not a zip archive";
  EXPECT_THROW(mx::importFunction(file_), mx::Error);
  EXPECT_THROW(mx::importFunction(file_.string() + ".absent"), mx::Error);
}

// A damaged archive of about a kilobyte whose last member claims to be
// deflated to sizes no deflate stream of that length can reach: it is refused
// before any room for the claimed size is taken.
TEST_F(MlxImport, ADamagedArchiveClaimingHugeMembersIsRefusedBeforeExpanding) {
  // Even the smallest claim, 0x01000000, is 16,777,216 bytes, while an archive of 2,000 bytes may
  // expand to 2,000 * 1032 = 2,064,000.
  for (const std::uint32_t claimed : {0xFFFFFFF0u, 0x40000000u, 0x01000000u}) {
    SCOPED_TRACE(claimed);
    vt::ModelBuilder b;
    vt::linearModel(b, 4, 3);
    vt::writeMlxfn(b, file_, vt::mlxExporter(), {{"pad.bin", std::string(16, 'p')}});
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    ASSERT_LT(bytes.size(), 16384u);
    // The last central-directory record is the one of pad.bin: method 8
    // (deflate) and the claimed expanded size.
    std::size_t central = std::string::npos;
    // Keeps the last match, not the first, and the bound i + 4 <= size keeps each comparison
    // inside the buffer.
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
      if (std::memcmp(bytes.data() + i, "PK\x01\x02", 4) == 0) central = i;
    ASSERT_NE(central, std::string::npos);
    const std::uint16_t deflate = 8;
    // In a central-directory record the compression method is the 2-byte field at offset 10 and
    // the expanded size the 4-byte field at offset 24. Zip stores both little-endian, which is the
    // byte order memcpy leaves on a little-endian host.
    std::memcpy(bytes.data() + central + 10, &deflate, 2);
    std::memcpy(bytes.data() + central + 24, &claimed, 4);
    std::ofstream(file_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    try {
      mx::importFunction(file_);
      ADD_FAILURE() << "imported";
    } catch (const mx::Error& e) {
      EXPECT_NE(std::string(e.what()).find("expand to more than"), std::string::npos) << e.what();
    }
  }
}

TEST_F(MlxImport, AFailingEvaluationLeavesTheArraysPending) {
  // An embedding id outside the table fails only when the work runs.
  vt::ModelBuilder b;
  b.input("ids", {2}, "int32").output("e");
  // Three rows of two values, so ids 0 to 2 are valid and 9 is not. Import and call look only at
  // type and shape and therefore accept it.
  b.weight("table", {3, 2}, vt::randomFloats(6, 3));
  b.node("emb", "embedding", {"ids", "table"}, "e");
  vt::writeMlxfn(b, file_, vt::mlxExporter());
  const mx::ImportedFunction fn = mx::importFunction(file_);
  const std::vector<std::int32_t> bad{0, 9}, good{2, 1};
  auto outs = fn({mx::Array(bad.data(), 8, {2}, mx::Dtype::int32)});
  EXPECT_THROW(mx::eval(outs), mx::Error);
  EXPECT_FALSE(outs[0].evaluated());
  // The same function is called again after the failure, to show that the model is still usable.
  outs = fn({mx::Array(good.data(), 8, {2}, mx::Dtype::int32)});
  mx::eval(outs);
  // Two ids, each answered with a row of two values.
  EXPECT_EQ(outs[0].shape(), (mx::Shape{2, 2}));
}

}  // namespace
