// The install key: RFC 8032's first test vector, signatures that OpenSSL's
// own command verifies, and HMACs computed by independent tools.
#include "velkora/network/install_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velkora/formats/base64.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(InstallKey, Rfc8032FirstTestVector) {
  const std::optional<Seed> seed =
      Seed::fromBytes(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(seed);
  const InstallKeyPair key(*seed);
  EXPECT_EQ(key.publicKeyBase64(),
            base64Encode(unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
  EXPECT_EQ(
      key.signBase64(""),
      base64Encode(unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
                         "f9b46bd25bf5f0595bbe24655141438e7a100b")));
  EXPECT_EQ(key.publicKeyBase64().size(), 44u);
  EXPECT_EQ(key.signBase64("x").size(), 88u);
}

TEST(InstallKey, SeedsAreThirtyTwoRandomBytes) {
  EXPECT_FALSE(Seed::fromBytes(std::string(31, 'a')));
  EXPECT_FALSE(Seed::fromBytes(std::string(33, 'a')));
  const Seed a = Seed::random(), b = Seed::random();
  EXPECT_NE(a, b);
  EXPECT_EQ(base64Decode(a.base64()), std::string(reinterpret_cast<const char*>(a.bytes().data()), 32));
}

// What the results service does: OpenSSL verifies the signature over the 64
// ASCII characters of the digest with the registered public key.
TEST(InstallKey, OpenSslVerifiesOurSignaturesOverTheDigestText) {
  const InstallKeyPair key(Seed::random());
  const std::string digest = "3f0a5b7c9d1e2f30415263748596a7b8c9d0e1f2031425364758697a8b9c0d1e";
  test_support::TempDir dir;
  // A SubjectPublicKeyInfo of Ed25519 is a fixed 12-byte prefix and the key.
  const std::string der = unhex("302a300506032b6570032100") + *base64Decode(key.publicKeyBase64());
  const auto pub = dir.write("pub.der", der);
  const auto msg = dir.write("msg", digest);
  const auto sig = dir.write("sig", *base64Decode(key.signBase64(digest)));
  const auto verify = [&](const std::filesystem::path& message) {
    test_support::ChildOptions o;
    o.args = {"openssl",    "pkeyutl", "-verify", "-pubin",         "-keyform", "DER",       "-inkey",
              pub.string(), "-rawin",  "-in",     message.string(), "-sigfile", sig.string()};
    return test_support::runChild(o);
  };
  const test_support::ChildResult good = verify(msg);
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("Signature Verified Successfully"), std::string::npos) << good.out;
  // Not over the raw digest bytes, and not over anything else.
  EXPECT_NE(verify(dir.write("raw", unhex(digest))).status, 0);
  EXPECT_NE(verify(dir.write("other", digest.substr(1) + "0")).status, 0);
}

TEST(BuildHmac, KnownAnswersOfPythonAndOpenSsl) {
  BuildKey counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  BuildKey ones{};
  ones.fill(0xff);
  // hmac.new(key, text.encode(), hashlib.sha256).hexdigest(), and
  // openssl dgst -sha256 -mac HMAC -macopt hexkey:<key>.
  EXPECT_EQ(buildHmac(counting, std::string(64, '0')),
            "316f015283f48487bfe5d490ce40c9cab087c68ce59d700d781e6b686cd1b4f9");
  EXPECT_EQ(buildHmac(ones, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            "d79a2ce38fe215d6a481f4341dea4ec78ad10008e3f80d3b7ed39f21baf263d4");
  EXPECT_EQ(buildHmac(counting, ""), "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb");
}

}  // namespace
}  // namespace velkora
