// The tiny pack end to end: reproducible bytes, a manifest that loads and
// matches the workload table, download objects that unpack to their pins,
// and placing into a data folder's store.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <set>

#include "objects.hpp"
#include "pack_test_support.hpp"
#include "velkora/definitions/bundles.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::pack {
namespace {

namespace fs = std::filesystem;
using testing::scratchFolder;
using testing::tinyPack;

// Generates the tiny pack and follows it through loading as a suite, packing into download objects
// and back, and placing into a data folder's store. The tests share the pack held by tinyPack(),
// generated by whichever asks first, so its folder must stay unchanged; output goes to scratch
// folders under other names. digests() maps each relative path to its SHA-256, so comparing two
// maps reveals missing, extra and altered files alike.
std::map<std::string, std::string> digests(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& f : packageFiles(folder)) out[f.relativePath] = sha256File(f.fullPath);
  return out;
}

// A file that cannot be opened yields an empty string, so the failure shows up in the caller's
// comparison and not here.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TinyPack, GenerationsAreIdenticalWhateverTheThreadCount) {
  const auto& first = tinyPack();
  const fs::path again = scratchFolder("again");
  PackOptions o;
  o.tiny = true;
  o.threads = 1;
  PackResult second = generatePack(again, o);
  EXPECT_EQ(second.manifest, first.result.manifest);
  const auto a = digests(first.folder), b = digests(again);
  EXPECT_EQ(a, b);
  // Two empty maps would also be equal; this makes sure there was something to compare.
  EXPECT_GT(a.size(), 100u);

  // Objects too: no time stamps or owner names in the gzip and tar bytes.
  PackResult r1 = first.result, r2 = second;
  // r1 and r2 are copies, so whatever writeObjects() records in them stays out of the shared
  // result. The component table holds the digest and size of each compressed object, so equal
  // tables from 3 threads and from 1 mean equal gzip bytes.
  writeObjects(first.folder, r1, scratchFolder("objects1"), 3);
  writeObjects(again, r2, scratchFolder("objects2"), 1);
  EXPECT_EQ(componentTable(r1), componentTable(r2));
}

TEST(TinyPack, RefusesAFolderThatHoldsOtherFiles) {
  const fs::path dir = scratchFolder("occupied");
  fs::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "keep me";
  PackOptions o;
  o.tiny = true;
  EXPECT_THROW(generatePack(dir, o), ArgumentError);
  EXPECT_EQ(readAll(dir / "notes.txt"), "keep me");
}

// The expected values of one workload. Rows are matched with the loaded workloads by index, so
// their order matters as much as their content.
struct WorkloadRow {
  const char* id;
  const char* kind;
  bool scored;
  const char* outputKind;
  const char* download;
  std::vector<std::string> variants;  // "<format>.<precision>", manifest order
};

// Variant lists are compared position by position too, so a new variant has to be entered at its
// place in the manifest. Changing a list also changes the counts expected elsewhere: unvalidated
// variants, offered variants and tar objects.
const std::vector<WorkloadRow>& table() {
  static const std::vector<std::string> peak = {"coreml.fp16", "coreml.a8w8", "coreml.w8", "coreml.w4", "coreml.lut4",
                                                "mlx.fp16",    "mlx.bf16",    "mlx.w8",    "mlx.w4"};
  static const std::vector<std::string> image = {"coreml.fp16", "coreml.a8w8", "coreml.w8", "mlx.fp16"};
  static const std::vector<std::string> text = {"coreml.fp16", "coreml.a8w8", "coreml.w8", "mlx.fp16", "mlx.w8"};
  static const std::vector<std::string> lm = {"coreml.fp16", "coreml.a8w8", "coreml.w8", "coreml.w4",
                                              "mlx.fp16",    "mlx.w8",      "mlx.w4"};
  static const std::vector<WorkloadRow> rows = {
      {"peak_2048x2048x4", "peak", false, "dense", "bundled", peak},
      {"peak_512x2048x8", "peak", false, "dense", "bundled", peak},
      {"mobilenet_v3", "network", true, "logits", "bundled", image},
      {"resnet50", "network", true, "logits", "bundled", image},
      {"deeplabv3", "network", true, "dense", "bundled", image},
      {"granite_125m", "network", false, "embedding", "on-demand", text},
      {"granite_30m", "network", true, "embedding", "bundled", text},
      {"llm_prefill", "network", false, "lm_logits", "on-demand", lm},
      {"llm_decode", "network", false, "lm_logits", "on-demand", lm},
  };
  return rows;
}

TEST(TinyPack, ManifestLoadsAndMatchesTheWorkloadTable) {
  const auto& pack = tinyPack();
  const Suite suite = loadSuite(pack.folder);
  EXPECT_EQ(suite.name, "velkora-3.3");
  EXPECT_EQ(suite.version, "3.3.0");
  EXPECT_EQ(suite.peakVersion, std::optional<std::string>("1"));
  EXPECT_EQ(suite.manifestDigest, pack.result.manifestSha256);
  const Value raw = parseJson(pack.result.manifest);
  // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(suite.workloads.size(), table().size());
  int unvalidated = 0;
  for (std::size_t i = 0; i < table().size(); ++i) {
    const WorkloadRow& row = table()[i];
    const Workload& w = suite.workloads[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(w.id, row.id);
    EXPECT_EQ(w.kind, row.kind);
    EXPECT_EQ(w.tier, "standard");
    EXPECT_EQ(w.scored, row.scored);
    EXPECT_EQ(w.outputKind, row.outputKind);
    // Read from the raw JSON at the same index, which relies on the suite keeping the manifest's
    // order.
    EXPECT_EQ(raw["workloads"].asList()[i]["download"].asString(), row.download);
    if (w.kind == "peak") {
      ASSERT_TRUE(w.shape.has_value());
      ASSERT_EQ(w.shape->size(), 3u);
      const double r = static_cast<double>((*w.shape)[0]), width = static_cast<double>((*w.shape)[1]);
      // Two operations per multiply-add: r rows times a width by width matrix take r * width *
      // width multiply-adds, repeated shape[2] times.
      EXPECT_EQ(w.flops, 2.0 * r * width * width * static_cast<double>((*w.shape)[2]));
      EXPECT_EQ(w.gate, (Map{{"min_snr_db", Value(20.0)}}));
    } else {
      EXPECT_FALSE(w.shape.has_value());
      EXPECT_GT(w.flops.value_or(0), 0);
    }
    // The tiny prefill handles 16 tokens where the default pack has 128; decode handles 1 in both.
    // All other workloads must leave the value unset, not zero.
    const std::optional<std::int64_t> tokens =
        w.id == "llm_prefill" ? std::optional<std::int64_t>(16) : w.id == "llm_decode" ? std::optional<std::int64_t>(1) : std::nullopt;
    EXPECT_EQ(w.tokensPerInference, tokens);
    ASSERT_TRUE(w.eval.has_value());
    EXPECT_EQ(w.eval->preprocess.has_value(), w.id == "mobilenet_v3" || w.id == "resnet50" || w.id == "deeplabv3");

    ASSERT_EQ(w.variants.size(), row.variants.size());
    for (std::size_t k = 0; k < w.variants.size(); ++k) {
      const Variant& v = w.variants[k];
      SCOPED_TRACE(v.id);
      EXPECT_EQ(v.format + "." + v.precision, row.variants[k]);
      EXPECT_EQ(v.id, w.id + "." + row.variants[k]);
      const std::string ext = v.format == "coreml" ? ".mlpackage" : ".mlxfn";
      // For example resnet50/resnet50_fp16.mlpackage, or resnet50/resnet50_fp16.mlxfn for the
      // other format.
      EXPECT_EQ(v.path, pack.folder / w.id / (w.id + "_" + v.precision + ext));
      // A Core ML package is a folder, while an .mlxfn model is a single file.
      EXPECT_EQ(fs::is_directory(v.path), v.format == "coreml");
      if (!v.validated) ++unvalidated;
      // Every file a run of this variant needs is pinned and matches its pin.
      for (const PackFile& f : w.files(v)) {
        ASSERT_TRUE(f.sha256.has_value()) << f.path;
        EXPECT_EQ(sha256Path(f.path), *f.sha256) << f.path;
      }
    }
  }
  EXPECT_EQ(unvalidated, 10);  // the peak precisions beyond the validated set
}

TEST(TinyPack, ImagePreprocessIsTheFloat32OfTheImageNetConstants) {
  const Suite suite = loadSuite(tinyPack().folder);
  for (const char* id : {"mobilenet_v3", "resnet50", "deeplabv3"}) {
    SCOPED_TRACE(id);
    const Map& p = *suite.get(id).eval->preprocess;
    EXPECT_EQ(p.at("layout"), Value("nchw"));
    EXPECT_EQ(p.at("scale"), Value(0.00392156862745098));
    const float mean[] = {0.485f, 0.456f, 0.406f}, sd[] = {0.229f, 0.224f, 0.225f};
    for (std::size_t c = 0; c < 3; ++c) {
      // The manifest must hold the float32 value widened to double: for 0.485f that is about
      // 0.4850000143, which differs from the double 0.485. Comparing with a double literal would
      // fail.
      EXPECT_EQ(p.at("mean").asList()[c].asDouble(), static_cast<double>(mean[c]));
      EXPECT_EQ(p.at("std").asList()[c].asDouble(), static_cast<double>(sd[c]));
    }
  }
}

TEST(TinyPack, SlimPolicyOffersTheBundledVariantsOnly) {
  const Suite suite = loadSuite(tinyPack().folder, [](const Map& w, const Map& v) -> std::optional<bool> {
    return slimPolicy(w, v);
  });
  std::vector<std::string> offered;
  std::set<std::string> workloads;
  for (const Workload& w : suite.workloads)
    for (const char* format : {"coreml", "mlx"})
      for (const Variant& v : w.variantsFor(format)) {
        offered.push_back(v.id);
        workloads.insert(w.id);
      }
  // The six bundled workloads have 2 * 9 + 3 * 4 + 5 = 35 variants in table(); without the 10
  // unvalidated peak ones, 25 remain.
  EXPECT_EQ(offered.size(), 25u);
  EXPECT_EQ(workloads.size(), 6u);
  for (const char* id : {"peak_2048x2048x4.coreml.a8w8", "peak_512x2048x8.mlx.bf16", "deeplabv3.coreml.w8",
                         "granite_30m.mlx.w8"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), id), offered.end()) << id;
  // The first belongs to a bundled workload but has a precision that is not offered; the other two
  // belong to on-demand workloads.
  for (const char* id : {"peak_2048x2048x4.coreml.w4", "granite_125m.coreml.fp16", "llm_decode.mlx.fp16"})
    EXPECT_EQ(std::find(offered.begin(), offered.end(), id), offered.end()) << id;
}

TEST(TinyPack, EvaluationSamplesTakeTheShapesOfTheModelInputs) {
  const Suite suite = loadSuite(tinyPack().folder);
  for (const Workload& w : suite.workloads) {
    SCOPED_TRACE(w.id);
    const EvalSet* set = w.evalSet();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(static_cast<std::int64_t>(set->samples.size()), w.eval->n);
    const ArrayMap& inputs = w.inputs();
    for (const ArrayMap& sample : set->samples) {
      // Equal sizes, together with the lookup of every input name below, mean that the two sets of
      // names are the same.
      ASSERT_EQ(sample.size(), inputs.size());
      for (const auto& [name, x] : inputs) {
        ASSERT_TRUE(sample.contains(name)) << name;
        EXPECT_EQ(sample.at(name).shape(), x.shape()) << name;
        EXPECT_EQ(sample.at(name).dtype(), x.dtype()) << name;
      }
    }
    // The first reference array runs over the samples.
    const auto& [refName, ref] = *set->reference.begin();
    EXPECT_EQ(ref.shape()[0], w.eval->n) << refName;
    // Checks both directions: deeplabv3 must have a uint8 reference, and no other workload may
    // have one.
    EXPECT_EQ(ref.dtype() == DType::uint8, w.id == "deeplabv3");
  }
}

// Gunzips a whole object.
std::string gunzip(const fs::path& p) {
  const std::string in = readAll(p);
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib accept only the gzip format, whose
  // trailing checksum and length it then verifies.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // zlib's input pointer is not const by default, but inflate() does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Also ends the loop on truncated input: once no progress is possible inflate() returns
    // Z_BUF_ERROR, and the check after the loop reports it.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // avail_out is the space left over, so the difference is what this round produced.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << p;
  return out;
}

// Unpacks a ustar stream by the downloader's rules: name and prefix, octal
// size, type '0' files only, a zero block at the end.
void untar(const std::string& tar, const fs::path& root) {
  std::size_t pos = 0;
  bool ended = false;
  while (pos + 512 <= tar.size()) {
    const char* h = tar.data() + pos;
    pos += 512;
    // An all-zero block cannot be a file header, so it marks the end and is tested before any
    // field is parsed.
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) {
      ended = true;
      break;
    }
    // A field that fills its whole width has no terminating zero, hence the bounded lengths: 100
    // bytes for the name and 155 for the prefix at offset 345.
    std::string name(h, strnlen(h, 100)), prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    // A failed ASSERT returns from untar() only. The caller carries on and compares the digest of
    // whatever was unpacked so far.
    ASSERT_EQ(h[156], '0') << name;
    const std::size_t size = std::stoull(std::string(h + 124, strnlen(h + 124, 12)), nullptr, 8);
    // The header checksum covers the header with its own field as blanks.
    unsigned sum = 0;
    // Bytes are added as unsigned, because a signed char above 127 would lower the sum. The eight
    // checksum bytes count as blanks, as their value was not known when the sum was formed.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    EXPECT_EQ(std::stoul(std::string(h + 148, 7), nullptr, 8), sum) << name;
    // Keeps the write below from reading past the end of a truncated archive.
    ASSERT_LE(pos + size, tar.size());
    // The archive has no folder entries, so parent folders are made from the file's path.
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary).write(tar.data() + pos, static_cast<std::streamsize>(size));
    // Content is padded to whole 512-byte blocks: a size of 5 advances by 512, 512 by 512, 513 by
    // 1024 and 0 by nothing.
    pos += (size + 511) / 512 * 512;
  }
  EXPECT_TRUE(ended) << "no end block";
}

TEST(TinyPack, ObjectsUnpackToTheirPins) {
  const auto& pack = tinyPack();
  PackResult r = pack.result;
  const fs::path objects = scratchFolder("objects");
  writeObjects(pack.folder, r, objects, 4);
  const Value table = parseJson(componentTable(r));
  ASSERT_EQ(table["components"].asList().size(), r.components.size());
  EXPECT_EQ(table["nvidia"], Value(Map{}));
  int tars = 0;
  for (const Component& c : r.components) {
    SCOPED_TRACE(c.path);
    // Objects are named by the digest of their unpacked content, whereas gzSha and gzSize describe
    // the compressed file itself.
    const fs::path object = objects / (c.sha + ".gz");
    EXPECT_EQ(sha256File(object), c.gzSha);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(object)), c.gzSize);
    const std::string content = gunzip(object);
    if (c.kind == "file") {
      EXPECT_EQ(sha256Hex(content), c.sha);
      EXPECT_EQ(static_cast<std::int64_t>(content.size()), c.size);
    } else {
      ++tars;
      // scratchFolder() deletes the previous component's tree, so each package is unpacked into an
      // empty place.
      const fs::path unpacked = scratchFolder("unpacked") / c.sha;
      untar(content, unpacked);
      // A package's pin is a digest over its folder, not over the tar bytes, so it can only be
      // checked after unpacking.
      EXPECT_EQ(sha256Dir(unpacked), c.sha);
    }
  }
  // Workloads times Core ML variants in table(): two peak with 5, three image with 3, two text
  // with 3 and two language model with 4, 33 in all.
  EXPECT_EQ(tars, 2 * 5 + 3 * 3 + 2 * 3 + 2 * 4);  // one per Core ML package
}

TEST(TinyPack, PlacingLeavesTheStoreAsAFinishedDownload) {
  const auto& pack = tinyPack();
  const fs::path data = scratchFolder("data");
  // An older version goes, as a completed download removes it; folders that
  // are not pack folders stay.
  fs::create_directories(data / "store" / "packs" / "0123456789abcdef");
  // Unlike the folder above, this name is not 16 hexadecimal digits, so placing must leave it
  // alone.
  fs::create_directories(data / "store" / "packs" / "notes");
  const fs::path placed = placePack(pack.folder, data);
  EXPECT_EQ(placed, data / "store" / "packs" / pack.result.manifestSha256.substr(0, 16));
  EXPECT_EQ(readAll(placed / "manifest.json"), pack.result.manifest);
  EXPECT_TRUE(fs::is_directory(data / "store" / "downloads"));
  EXPECT_TRUE(fs::is_empty(data / "store" / "downloads"));
  EXPECT_EQ(digests(placed), digests(pack.folder));

  // Placing again replaces the folder whole and leaves no staging folder.
  std::ofstream(placed / "stray.txt") << "x";
  // The path depends only on the manifest digest, so the same pack lands in the same folder, and
  // the stray file shows whether old content was merged or replaced.
  EXPECT_EQ(placePack(pack.folder, data), placed);
  EXPECT_FALSE(fs::exists(placed / "stray.txt"));
  std::set<fs::path> entries;
  for (const auto& e : fs::directory_iterator(data / "store" / "packs")) entries.insert(e.path());
  // A set, because directory iteration has no defined order. It also confirms that the older
  // version's folder is gone.
  EXPECT_EQ(entries, (std::set<fs::path>{placed, data / "store" / "packs" / "notes"}));

  const Suite suite = loadSuite(placed);
  EXPECT_EQ(suite.manifestDigest, pack.result.manifestSha256);
}

TEST(TinyPack, PlacingAFreshGenerationMatchesPlacingAGeneratedFolder) {
  const auto& pack = tinyPack();
  const fs::path data = scratchFolder("data-generated");
  PackOptions o;
  o.tiny = true;
  o.threads = 2;
  const fs::path placed = placeGenerated(data, o);
  EXPECT_EQ(placed, storePackFolder(data, pack.result.manifestSha256));
  EXPECT_EQ(digests(placed), digests(pack.folder));
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(data / "store" / "packs")) entries.push_back(e.path());
  // The exact list shows that generating straight into the store leaves no intermediate folder
  // beside the placed pack.
  EXPECT_EQ(entries, std::vector<fs::path>{placed});
  EXPECT_TRUE(fs::is_empty(data / "store" / "downloads"));
}

TEST(Objects, UstarHeadersSplitLongPathsAtASlash) {
  const std::string dir(120, 'd');
  // The whole path is 120 + 1 + 10 = 131 characters, too long for the 100-byte name field, so the
  // folder part has to move to the prefix field. The slash between them is stored in neither;
  // untar() puts it back.
  const auto h = ustarHeader(dir + "/graph.json", 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data())), "graph.json");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 345)), dir);
  EXPECT_THROW(ustarHeader(std::string(101, 'x'), 1), ArgumentError);  // no slash to split at
}

}  // namespace
}  // namespace velkora::pack
