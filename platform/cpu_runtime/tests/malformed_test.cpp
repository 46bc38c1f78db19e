// Malformed graphs and weight files fail cleanly, with an error that names the
// node or weight at fault, before any kernel touches memory (run under ASan).
#include <gtest/gtest.h>

#include <functional>

#include "model_builder.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace {

using namespace vt;

// The class of error a broken graph must raise. Each catch branch of the first test compares it
// with the case's kind, so the right message in the wrong exception class still fails.
enum class Kind { Argument, Unsupported, FileSystem };

// One way to break the graph: mutate edits the builder's graph in place, and mentions is a
// substring the error text must contain, so the wording around it may change freely.
struct Case {
  const char* label;
  std::function<void(Value&)> mutate;
  Kind kind;
  const char* mentions;
};

// Index 0 is weight 'w' and 1 is 'b', in the order the test below adds them; likewise node 0 is
// 'fc' and node 1 is 't'. Adding entries ahead of these would redirect the mutations.
Value& weightEntry(Value& g, std::size_t i) { return g["weights"].asList()[i]; }
Value& nodeEntry(Value& g, std::size_t i) { return g["nodes"].asList()[i]; }

// Each case first compiles a good graph, then breaks it and compiles again, so the second result
// can be blamed on the mutation alone.
TEST(CpuRuntimeMalformed, GraphsAndWeightsFailNamingTheFault) {
  // The numbers follow from the weight file: 'w' is 3 x 4 floats, 48 bytes at offset 0, and 'b' is
  // 12 bytes at offset 48, 60 in all. So 44 bytes is one float short and offset 1000 is past the
  // end. Shape [4, 3] keeps the 48 bytes, which leaves the linear node to reject it, and 2^40 x
  // 2^40 elements do not fit in 64 bits.
  const Case cases[] = {
      {"weight bytes differ from shape", [](Value& g) { weightEntry(g, 0)["bytes"] = 44; }, Kind::Argument, "weight 'w': data holds 44 bytes"},
      {"weight block past end of file", [](Value& g) { weightEntry(g, 1)["offset"] = 1000; }, Kind::Argument, "weight 'b': data (offset 1000"},
      {"negative offset", [](Value& g) { weightEntry(g, 1)["offset"] = -4; }, Kind::Argument, "negative offset"},
      {"file outside the model folder", [](Value& g) { weightEntry(g, 0)["file"] = "../weights.bin"; }, Kind::Argument, "leaves the model folder"},
      {"absolute weight file", [](Value& g) { weightEntry(g, 0)["file"] = "/etc/passwd"; }, Kind::Argument, "is absolute"},
      {"missing weight file", [](Value& g) { weightEntry(g, 0)["file"] = "nowhere.bin"; }, Kind::FileSystem, "'w'"},
      {"unknown encoding", [](Value& g) { weightEntry(g, 0)["encoding"] = "float8"; }, Kind::Unsupported, "weight 'w': unknown encoding"},
      {"negative weight extent", [](Value& g) { weightEntry(g, 0)["shape"] = List{3, -4}; }, Kind::Argument, "weight 'w'"},
      {"overflowing weight shape", [](Value& g) { weightEntry(g, 0)["shape"] = List{1LL << 40, 1LL << 40}; }, Kind::Argument, "too large"},
      {"int8 weight without scales", [](Value& g) { weightEntry(g, 0)["encoding"] = "int8"; weightEntry(g, 0)["bytes"] = 12; }, Kind::Argument, "weight 'w': missing \"scales\""},
      {"int8 scales of the wrong size",
       [](Value& g) {
         auto& w = weightEntry(g, 0);
         w["encoding"] = "int8";
         // One byte for each of the 12 codes, so the block size agrees with the new encoding and
         // the scales are what is wrong.
         w["bytes"] = 12;
         // Two float32 scales where the three rows of 'w' need three, 12 bytes. Offset 0 lies
         // inside the file, so only the size is at fault.
         w["scales"] = Map{{"offset", 0}, {"bytes", 8}};
       },
       Kind::Argument, "weight 'w': scales holds 8 bytes, its shape needs 12"},
      {"int4 block size not dividing",
       [](Value& g) {
         auto& w = weightEntry(g, 0);
         w["encoding"] = "int4";
         // Twelve 4-bit codes fill 6 bytes, which keeps the data size right. Block size 3 then
         // fails against the row width of 4.
         w["bytes"] = 6;
         w["block_size"] = 3;
       },
       Kind::Argument, "block_size 3 does not divide"},
      {"linear weight of the wrong width", [](Value& g) { weightEntry(g, 0)["shape"] = List{4, 3}; }, Kind::Argument, "node 'fc' (linear): weight [4, 3]"},
      {"undefined input", [](Value& g) { nodeEntry(g, 0)["inputs"].asList()[0] = "nope"; }, Kind::Argument, "node 'fc' (linear): input 'nope'"},
      {"value used before its node", [](Value& g) { nodeEntry(g, 0)["inputs"].asList()[0] = "t"; }, Kind::Argument, "not defined before this node"},
      {"perm out of range", [](Value& g) { nodeEntry(g, 1)["attrs"]["perm"] = List{1, 2}; }, Kind::Argument, "node 't' (transpose): perm is not a permutation"},
      {"perm with a repeat", [](Value& g) { nodeEntry(g, 1)["attrs"]["perm"] = List{0, 0}; }, Kind::Argument, "node 't' (transpose)"},
      {"unknown operation", [](Value& g) { nodeEntry(g, 1)["op"] = "fft"; }, Kind::Unsupported, "node 't' (fft): unknown operation"},
      {"unknown activation", [](Value& g) { nodeEntry(g, 0)["attrs"]["activation"] = "swish9"; }, Kind::Argument, "node 'fc' (linear): unknown activation"},
      {"attribute of the wrong type", [](Value& g) { nodeEntry(g, 1)["attrs"]["perm"] = "1,0"; }, Kind::Argument, "node 't' (transpose): attribute \"perm\""},
      {"too many inputs", [](Value& g) { nodeEntry(g, 1)["inputs"].asList().push_back("x"); }, Kind::Argument, "node 't' (transpose): takes 1 inputs, has 2"},
      {"value defined twice", [](Value& g) { nodeEntry(g, 1)["outputs"] = List{"h"}; }, Kind::Argument, "already defined"},
      {"output that is no value", [](Value& g) { g["outputs"].asList()[0]["name"] = "z"; }, Kind::Argument, "output 'z'"},
      {"bad input dtype", [](Value& g) { g["inputs"].asList()[0]["dtype"] = "complex64"; }, Kind::Argument, "input 'x': unknown dtype"},
      {"wrong format", [](Value& g) { g["format"] = "other"; }, Kind::Unsupported, "velkora-graph"},
      {"activation ranges not a map", [](Value& g) { g["activation_ranges"] = List{0.1}; }, Kind::Argument, "\"activation_ranges\" must be a map"},
      {"activation range of one number", [](Value& g) { g["activation_ranges"] = Map{{"x", List{0.5}}}; }, Kind::Argument, "activation range of 'x' must be two numbers [lo, hi]"},
      {"activation range without 0", [](Value& g) { g["activation_ranges"] = Map{{"x", List{0.5, 1.0}}}; }, Kind::Argument, "lo <= 0 <= hi"},
      {"activation range empty", [](Value& g) { g["activation_ranges"] = Map{{"x", List{0.0, 0.0}}}; }, Kind::Argument, "lo < hi"},
      {"activation range beyond float", [](Value& g) { g["activation_ranges"] = Map{{"x", List{-1.0, 1e300}}}; }, Kind::Argument, "activation range of 'x' must be finite"},
      {"activation range of no value", [](Value& g) { g["activation_ranges"] = Map{{"nope", List{-1.0, 1.0}}}; }, Kind::Argument, "activation range of 'nope': no such value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new builder for each case has its own folder, weight file and graph, so no mutation
    // carries over to the next case.
    ModelBuilder mb;
    mb.input("x", {2, 4}).weight("w", {3, 4}, randomFloats(12, 40)).weight("b", {3}, randomFloats(3, 41));
    // 'fc' turns the 2 x 4 input into a 2 x 3 'h', and 't' swaps that to 3 x 2. Two chained nodes
    // are needed for the cases about order of definition and duplicate values.
    mb.node("fc", "linear", {"x", "w", "b"}, "h").node("t", "transpose", {"h"}, "t", Map{{"perm", List{1, 0}}}).output("t");
    // If the unbroken graph does not compile, the cases prove nothing, so this assertion ends the
    // whole test instead of going on.
    ASSERT_NO_THROW(mb.compile());
    c.mutate(mb.graph());
    try {
      mb.compile();
      // Reached only when the broken graph compiled. It records a failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "compiled";
    } catch (const velkora::ArgumentError& e) {
      EXPECT_EQ(c.kind, Kind::Argument) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    } catch (const velkora::UnsupportedError& e) {
      EXPECT_EQ(c.kind, Kind::Unsupported) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    } catch (const velkora::FileSystemError& e) {
      EXPECT_EQ(c.kind, Kind::FileSystem) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

// Both operands are plain inputs with valid shapes of their own, so the fault lies in how the
// operation combines them and the error must name the node.
TEST(CpuRuntimeMalformed, ShapeFaultsOfOperations) {
  struct ShapeCase {
    const char* label;
    const char* op;
    cr::Shape a, b;
    Map attrs;
    const char* mentions;
  };
  // In the broadcast case the last extents are 3 and 4 and neither is 1; matmul needs 3 to equal
  // 4. Concat along axis 1 needs equal extents on axis 0, here 2 and 3, and rank 2 allows only
  // axes 0 and 1 when counted from the front.
  const ShapeCase cases[] = {
      {"broadcast mismatch", "add", {2, 3}, {4}, {}, "do not broadcast"},
      {"matmul inner extents", "matmul", {2, 3}, {4, 5}, {}, "inner extents differ"},
      {"concat off-axis mismatch", "concat", {2, 3}, {3, 3}, Map{{"axis", 1}}, "does not match"},
      {"concat axis out of range", "concat", {2, 3}, {2, 3}, Map{{"axis", 2}}, "axis 2 is outside the rank 2"},
      {"attention arity", "attention", {1, 3, 2, 4}, {1, 2, 2, 4}, {}, "takes 3 to 4 inputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ModelBuilder mb;
    mb.input("a", c.a).input("b", c.b).node("n", c.op, {"a", "b"}, "y", c.attrs).output("y");
    try {
      mb.compile();
      ADD_FAILURE() << "compiled";
    } catch (const velkora::ArgumentError& e) {
      // The prefix is built from the case's operation, for example "node 'n' (concat)", so a
      // message about the right fault that omits the node still fails.
      EXPECT_NE(std::string(e.what()).find(std::string("node 'n' (") + c.op + ")"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  // Operations with their own geometry checks.
  ModelBuilder conv;
  // Three input channels cannot be split into 2 groups. The weight holds its full 4 * 2 * 3 * 3 =
  // 72 values, so its data size is not what fails.
  conv.input("x", {1, 3, 4, 4}).weight("w", {4, 2, 3, 3}, randomFloats(72, 42));
  conv.node("c", "conv2d", {"x", "w"}, "y", Map{{"groups", 2}}).output("y");
  EXPECT_THROW(conv.compile(), velkora::ArgumentError);
  ModelBuilder big;
  // An unpadded 5 x 5 kernel does not fit a 2 x 2 image: the output extent would be 2 - 5 + 1 =
  // -2.
  big.input("x", {1, 1, 2, 2}).weight("w", {1, 1, 5, 5}, randomFloats(25, 43));
  big.node("c", "conv2d", {"x", "w"}, "y").output("y");
  EXPECT_THROW(big.compile(), velkora::ArgumentError);
  ModelBuilder reshape;
  // Six elements cannot fill rows of 4, so no whole number can stand in for the -1.
  reshape.input("x", {2, 3}).node("r", "reshape", {"x"}, "y", Map{{"shape", List{4, -1}}}).output("y");
  EXPECT_THROW(reshape.compile(), velkora::ArgumentError);
  ModelBuilder pool;
  // Padding as wide as the kernel would let the first window cover padding alone, with no input
  // value to take a maximum of.
  pool.input("x", {1, 1, 4, 4}).node("p", "max_pool2d", {"x"}, "y", Map{{"kernel", List{2}}, {"padding", List{2}}}).output("y");
  EXPECT_THROW(pool.compile(), velkora::ArgumentError);
}

TEST(CpuRuntimeMalformed, PredictionInputsAreChecked) {
  ModelBuilder mb;
  // The table has 4 rows, so the valid ids are 0 to 3; the accepted prediction below uses both
  // ends.
  mb.input("ids", {3}, "int32").weight("table", {4, 2}, randomFloats(8, 44));
  mb.node("emb", "embedding", {"ids", "table"}, "y").output("y");
  auto model = mb.compile();
  auto ids = [](std::vector<float> v) { return cr::Tensor::fromFloats(cr::DType::Int32, {3}, v); };
  EXPECT_NO_THROW(model->predict({ids({0, 3, 1}).view()}));
  // The nearest invalid ids on either side: one past the last row, and one below the first, which
  // must not count from the end. The bad id sits between two good ones.
  for (float bad : {4.0f, -1.0f}) {
    try {
      model->predict({ids({0, bad, 1}).view()});
      ADD_FAILURE() << "accepted id " << bad;
    } catch (const velkora::RangeError& e) {
      EXPECT_NE(std::string(e.what()).find("node 'emb' (embedding): id"), std::string::npos) << e.what();
    }
  }
  // Values and shape are valid here, so only the element type can be refused.
  auto wrongType = cr::Tensor::fromFloats(cr::DType::Int64, {3}, std::vector<float>{0, 1, 2});
  EXPECT_THROW(model->predict({wrongType.view()}), velkora::ArgumentError);
  auto t = ids({0, 1, 2});
  cr::TensorView shortView = t.view();
  // Shape {3} of int32 needs 12 bytes, and the view now claims two elements' worth. Only this
  // local view is altered, so t can still supply a good one for the next check.
  shortView.bytes = 8;
  EXPECT_THROW(model->predict({shortView}), velkora::ArgumentError);
  cr::TensorView wrongShape = t.view();
  // Still three elements and 12 bytes: the shape itself must match, not just the element count.
  wrongShape.shape = {1, 3};
  EXPECT_THROW(model->predict({wrongShape}), velkora::ArgumentError);
  EXPECT_THROW(model->predict({}), velkora::ArgumentError);
  // A failed prediction leaves the model usable.
  EXPECT_EQ(model->predict({ids({2, 2, 2}).view()})[0].shape, (cr::Shape{3, 2}));
}

}  // namespace

namespace {

using namespace vt;

// A graph read from its file: the folder form, a working prediction, and
// text that is not JSON.
TEST(CpuRuntimeModelFile, LoadsFolderAndRejectsBadText) {
  ModelBuilder mb;
  // With an input of ones, each output is the sum of a weight row: 1 + 2 + 3 + 4 = 10, and -10 for
  // the negated row.
  mb.input("x", {1, 4}).weight("w", {2, 4}, {1, 2, 3, 4, -1, -2, -3, -4});
  mb.node("fc", "linear", {"x", "w"}, "y").output("y");
  {
    // The braces close the stream, and so flush the text, before the loader reads the file.
    std::ofstream f(mb.dir() / "graph.json");
    f << velkora::compactJson(mb.graph());
  }
  auto model = cr::loadModel(mb.dir());
  auto y = model->predict({floatTensor({1, 4}, {1, 1, 1, 1}).view()})[0];
  EXPECT_EQ(y.toFloats(), (std::vector<float>{10, -10}));
  {
    std::ofstream f(mb.dir() / "broken.json");
    // The text stops inside an object, so it is a readable file with unparsable content, which
    // must be told apart from the absent file checked last.
    f << "{\"format\": \"velkora-graph\", ";
  }
  EXPECT_THROW(cr::loadModel(mb.dir() / "broken.json"), velkora::FormatError);
  EXPECT_THROW(cr::loadModel(mb.dir() / "missing.json"), velkora::FileSystemError);
}

}  // namespace
