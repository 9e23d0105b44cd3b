#include "korvel-agent/wire/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"

namespace korvel::core {
namespace {

std::vector<std::uint8_t> bytes_of_hex(std::string_view s) { return *common::from_hex(s); }
Key32 key32(std::string_view s) {
  Key32 k{};
  auto v = bytes_of_hex(s);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}
ByteView text_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(X25519, Rfc7748DiffieHellman) {
  const Key32 a = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 b = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto a_pub = x25519_public_key(a);
  const auto b_pub = x25519_public_key(b);
  ASSERT_TRUE(a_pub && b_pub);
  EXPECT_EQ(common::to_hex(*a_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(common::to_hex(*b_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto ab = x25519(a, *b_pub);
  const auto ba = x25519(b, *a_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(common::to_hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LowOrderPeerKeysGiveNoSecret) {
  const Key32 a = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    EXPECT_FALSE(x25519(a, key32(point))) << point;
  }
}

TEST(Aead, Rfc8439Vector) {
  const Key32 key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Nonce12 nonce{};
  const auto n = bytes_of_hex("070000004041424344454647");
  std::copy(n.begin(), n.end(), nonce.begin());
  const auto aad = bytes_of_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";

  const auto sealed = aead_encrypt(key, nonce, text_bytes(plain), aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(common::to_hex(*sealed), expected);
  const auto opened = aead_decrypt(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  auto tampered = *sealed;
  tampered[5] ^= 1;
  EXPECT_FALSE(aead_decrypt(key, nonce, tampered, aad));
  EXPECT_FALSE(aead_decrypt(key, nonce, *sealed, ByteView(aad).first(11)));
}

// Sealing and opening in parts must give exactly the single-buffer result, whatever the split.
TEST(Aead, PartsMatchSingleBuffer) {
  Key32 key{};
  key.fill(7);
  const auto nonce = session_nonce(0x0102030405060708ull);
  std::vector<std::uint8_t> plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  const auto whole = *aead_encrypt(key, nonce, plain, {});

  for (std::size_t split : {0u, 1u, 6u, 255u, 256u, 257u, 999u, 1000u}) {
    const ByteView parts[] = {ByteView(plain).first(split), ByteView(plain).subspan(split)};
    std::vector<std::uint8_t> out(plain.size() + kAeadTagSize);
    ASSERT_TRUE(aead_seal(key, nonce, {}, parts, out)) << split;
    EXPECT_EQ(out, whole) << split;

    std::vector<std::uint8_t> head(split), tail(plain.size() - split);
    const std::span<std::uint8_t> outs[] = {head, tail};
    ASSERT_TRUE(aead_open(key, nonce, {}, whole, outs)) << split;
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_EQ(head, plain) << split;
  }
}

TEST(Aead, NonceIsFourZeroBytesThenCounterLittleEndian) {
  EXPECT_EQ(common::to_hex(session_nonce(0x0102030405060708ull)), "000000000807060504030201");
}

TEST(Hashes, Sha256AndHmacVectors) {
  EXPECT_EQ(common::to_hex(sha256(text_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update(text_bytes("a"));
  streamed.update(text_bytes("bc"));
  EXPECT_EQ(streamed.finish(), sha256(text_bytes("abc")));
  // RFC 4231 test case 1.
  const std::vector<std::uint8_t> key(20, 0x0b);
  EXPECT_EQ(common::to_hex(hmac_sha256(key, text_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Hkdf, Rfc5869Vectors) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  std::vector<std::uint8_t> okm(42);
  ASSERT_TRUE(hkdf_sha256(bytes_of_hex("000102030405060708090a0b0c"), ikm, bytes_of_hex("f0f1f2f3f4f5f6f7f8f9"), okm));
  EXPECT_EQ(common::to_hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  ASSERT_TRUE(hkdf_sha256({}, ikm, {}, okm));
  EXPECT_EQ(common::to_hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Empty input key material is allowed (the Noise split uses it).
  Key32 out{};
  EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, out));
  EXPECT_NE(out, Key32{});
}

TEST(Random, FillsDistinctBuffers) {
  Key32 a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace korvel::core
