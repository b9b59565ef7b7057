#include <gtest/gtest.h>

#include "Platform/core/encoding.h"
#include "Platform/crypto/ed25519.h"

namespace halcyte {
namespace {

// RFC 8032 section 7.1, test 2: a known key, message and signature, so that
// the wrapper is checked against the standard and not only against itself.
TEST(Ed25519, MatchesTheRFC8032Vector) {
  auto seed = hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto publicRaw = hexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto expected = hexDecode(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  std::string message("\x72", 1);

  auto key = Ed25519PrivateKey::fromSeed(*seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->publicKey().raw(), *publicRaw);
  EXPECT_EQ(key->sign(message), *expected);
  EXPECT_EQ(key->seed(), *seed);
  auto publicKey = Ed25519PublicKey::fromRaw(*publicRaw);
  ASSERT_TRUE(publicKey);
  EXPECT_TRUE(publicKey->verify(message, *expected));
}

// Verification fails for any change to message, signature or key, and for
// inputs of the wrong length.
TEST(Ed25519, RejectsAlteredOrMalformedInput) {
  auto key = Ed25519PrivateKey::generate();
  auto signature = key.sign("catalog");
  auto publicKey = key.publicKey();
  EXPECT_TRUE(publicKey.verify("catalog", signature));
  EXPECT_FALSE(publicKey.verify("catalog!", signature));
  std::string flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(publicKey.verify("catalog", flipped));
  EXPECT_FALSE(publicKey.verify("catalog", signature.substr(0, 63)));
  EXPECT_FALSE(Ed25519PrivateKey::generate().publicKey().verify("catalog", signature));
  EXPECT_FALSE(Ed25519PublicKey::fromRaw(std::string(31, 'k')));
  EXPECT_FALSE(Ed25519PublicKey::fromRaw(std::string(33, 'k')));
  EXPECT_FALSE(Ed25519PrivateKey::fromSeed(std::string(16, 's')));
}

}  // namespace
}  // namespace halcyte
