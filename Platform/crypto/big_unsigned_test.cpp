/*
 * Checks big-number arithmetic and conversions against fixed results, then AES-128 against
 * published vectors. The number type also serves as the hexadecimal decoder for the AES vectors,
 * so a fault in its parsing or padding would show up in both groups.
 */
#include "Platform/crypto/big_unsigned.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Platform/crypto/aes128_gcm.h"

namespace halcyte {
namespace {

// Dereferences without a check, so it may only be given valid, non-empty hexadecimal text.
BigUnsigned hex(const char* digits) { return *BigUnsigned::fromHex(digits); }

// Values computed independently (Python integers).
TEST(BigUnsigned, ArithmeticMatchesIndependentResults) {
  BigUnsigned a = hex("70000000000000000000000000000000000003032");
  BigUnsigned b = hex("1234567890ABCDEF1234567890");  // either case
  // In the low four digits, 3032 + 7890 = a8c2 without a carry.
  EXPECT_EQ((a + b).hex(), "7000000000000001234567890abcdef123456a8c2");
  // Here 3032 is less than 7890, so the low digits become b7a2 and a borrow runs up through the
  // zeros of `a`.
  EXPECT_EQ((a - b).hex(), "6ffffffffffffffedcba9876f543210edcba9b7a2");
  EXPECT_EQ((a * b).hex(), "7f6e5d4bf4b2a1897f6e5d4bf00000000000036d5e6f7eac782b0c1b5e6f7e8c20");
  EXPECT_EQ((a % b).hex(), "98e473c67350954a742cf6562");
  // 2^127 - 1 is odd, so this takes the constant-time branch of modPow.
  BigUnsigned mersenne = hex("7fffffffffffffffffffffffffffffff");
  EXPECT_EQ(a.modPow(b, mersenne).hex(), "13a32bbb15afffbc5aefb9dc422878cf");
  // An even modulus takes OpenSSL's other path.
  EXPECT_EQ((b + BigUnsigned(1)).modPow(a, hex("10000000000000000")).hex(), "5bf9b2f0d7462521");
  EXPECT_LT(b, a);
  EXPECT_EQ(a - a, BigUnsigned());
}

TEST(BigUnsigned, ConvertsBytesAndText) {
  // The explicit length keeps the leading NUL bytes, at which a plain literal would end.
  EXPECT_EQ(BigUnsigned::fromBytes(std::string("\0\0\x01\x02", 4)).bytes(), "\x01\x02");  // minimal form
  EXPECT_EQ(BigUnsigned().bytes(), "");
  EXPECT_EQ(BigUnsigned().hex(), "0");
  EXPECT_EQ(BigUnsigned(0x0a).hex(), "a");
  EXPECT_EQ(BigUnsigned(0x102).paddedBytes(4), std::string("\0\0\x01\x02", 4));
  EXPECT_EQ(BigUnsigned(0x10203).paddedBytes(2), "\x01\x02\x03");  // longer: unchanged
  EXPECT_EQ(hex("00ff").bytes(), "\xff");
  // Covers the empty text, a prefix, a trailing space, a letter past f, and a sign.
  for (const char* bad : {"", "0x12", "12 ", "g1", "-1"}) EXPECT_FALSE(BigUnsigned::fromHex(bad)) << bad;
  EXPECT_EQ(BigUnsigned(1).bitLength(), 1u);
  EXPECT_TRUE(BigUnsigned::fromBytes("").isZero());
}

// The AES-128 known answers of FIPS 197 (C.1) and of the GCM specification
// (test case 3, 96-bit IV); the 128-bit IV path is checked against the
// bitwise GHASH formulation in the password-manager session's tests.
TEST(AES128, BlockAndGCMKnownAnswers) {
  // Parsing to a number drops leading zeros, so the result is padded back to half the digit count.
  // The key starting with 00 would otherwise come out as 15 bytes instead of 16.
  auto bytes = [](const char* digits) { return hex(digits).paddedBytes(std::strlen(digits) / 2); };
  EXPECT_EQ(aes128EncryptBlock(bytes("000102030405060708090a0b0c0d0e0f"), bytes("00112233445566778899aabbccddeeff")),
            bytes("69c4e0d86a7b0430d8cdb78070b4c55a"));
  std::string key = bytes("feffe9928665731c6d6a8f9467308308");
  std::string iv = bytes("cafebabefacedbaddecaf888");
  std::string plaintext = bytes(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255");
  auto sealed = aes128GCMSeal(key, iv, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->ciphertext,
            bytes("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b"
                  "396a0aac973d58e091473f5985"));
  EXPECT_EQ(sealed->tag, bytes("4d5c2af327cd64a62cf35abd2ba6fab4"));
  EXPECT_EQ(aes128GCMOpen(key, iv, sealed->ciphertext, sealed->tag), plaintext);
  std::string forged = sealed->tag;
  // One flipped tag bit has to be enough for the open to fail.
  forged[0] ^= 1;
  EXPECT_FALSE(aes128GCMOpen(key, iv, sealed->ciphertext, forged));
  EXPECT_FALSE(aes128GCMSeal(key, "short", plaintext));  // only 12- and 16-byte IVs
  // The block has a valid size, so only the 9-byte key can cause the refusal.
  EXPECT_FALSE(aes128EncryptBlock("short key", std::string(16, '\0')));
}

}  // namespace
}  // namespace halcyte
