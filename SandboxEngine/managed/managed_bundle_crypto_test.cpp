/*
 * Tests the bundle checks with fixed vectors, with inputs made at run time and with the fuzzer's
 * seed files. The vectors tie canonicalize and open to what the control plane produces, while the
 * generated trees, keys and boxes cover round trips and refusals. The helpers play the sending
 * side: SignedManifest signs the canonical text with a new key, and seal builds a box that open
 * has to undo. Those helpers share canonicalize and the HKDF label with the checks under test, so
 * only the fixed vectors would expose a change that alters both sides alike.
 */
#include "SandboxEngine/managed/managed_bundle_crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <random>

#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "Platform/crypto/aes.h"
#include "Platform/crypto/key_derivation.h"
#include "SandboxEngine/managed/any_codable.h"
#include "SandboxEngine/managed/managed_bundle_fuzz_check_test_support.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// Unwraps the result, so it suits only trees that have a canonical text; the refusals below call
// canonicalize directly.
std::string canonical(const nlohmann::json& value) { return ManagedBundleCrypto::canonicalize(value).value(); }

// Texts the control plane's signer produces; the number cases were taken from
// ECMAScript's String(number).
TEST(ManagedBundleCanonicalText, WritesTheSignersText) {
  struct Case {
    nlohmann::json value;
    std::string text;
  };
  // Integers go through double as well: 9007199254740993 is 2^53 + 1, which no double holds, so it
  // comes out ending in 992. 2^60 is 1152921504606846976, but its shortest digits stop at
  // 1152921504606847 and zeros fill the rest. In the key case with two spellings of "é", comparing
  // raw bytes would put e + U+0301 first, since "e" sorts below U+00E9; the output still keeps
  // each key's own spelling.
  std::vector<Case> cases{
      {nlohmann::json::parse(R"({"b":1,"a":[true,null,"x"]})"), R"({"a":[true,null,"x"],"b":1})"},
      {nlohmann::json::parse(R"({"ab":1,"a":2,"B":3})"), R"({"B":3,"a":2,"ab":1})"},
      {nlohmann::json::parse(R"({"z":{"d":[],"c":{}}})"), R"({"z":{"c":{},"d":[]}})"},
      // Keys sort by code point of their NFC forms: "é" (U+00E9, also
      // written e + U+0301) sorts after "z", "Ω" after both.
      {nlohmann::json::parse("{\"\u03a9\":1,\"e\u0301\":2,\"z\":3}"), "{\"z\":3,\"e\u0301\":2,\"\u03a9\":1}"},
      {nlohmann::json::parse("{\"\u00e9a\":1,\"e\u0301b\":2}"), "{\"\u00e9a\":1,\"e\u0301b\":2}"},
      {"tab\tlf\ncr\rbs\\q\"\x1f/\x7f\u00e9", "\"tab\\tlf\\ncr\\rbs\\\\q\\\"\\u001f/\x7f\u00e9\""},
      {std::string("\b\f\x01", 3), R"("\b\f\u0001")"},
      {2.0, "2"},
      {-0.0, "0"},
      {-7, "-7"},
      {9007199254740993LL, "9007199254740992"},
      {9999999999999998.0, "9999999999999998"},
      {1e16, "10000000000000000"},
      {std::pow(2.0, 60), "1152921504606847000"},
      {1.2345678901234567e19, "12345678901234567000"},
      {18446744073709551615ULL, "18446744073709552000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {123e-9, "1.23e-7"},
      {-1e-7, "-1e-7"},
      {0.000001, "0.000001"},
      {0.1, "0.1"},
      {2.0 / 3.0, "0.6666666666666666"},
      {100.25, "100.25"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {true, "true"},
      {nullptr, "null"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json::array(), "[]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical(value), text) << value.dump();

  EXPECT_FALSE(ManagedBundleCrypto::canonicalize(nlohmann::json(NAN)).ok());
  EXPECT_FALSE(ManagedBundleCrypto::canonicalize(nlohmann::json::binary({1, 2})).ok());
}

// Generated trees: the canonical text parses back to an equal tree, and two
// trees that differ only in member order have the same text.
TEST(ManagedBundleCanonicalText, ParsesBackToTheSameTree) {
  // The seed is fixed so that a tree that fails comes up again on the next run.
  std::mt19937_64 random(20261215);
  // A std::function, because the lambda calls itself. Arrays and objects are drawn only at depths
  // 0 to 3; at depth 4 the modulus drops to 5 and leaves the scalar cases, which ends the
  // recursion.
  std::function<nlohmann::json(int)> generate = [&](int depth) -> nlohmann::json {
    switch (random() % (depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return random() % 2 == 0;
      case 2: return static_cast<std::int64_t>(random() % 2000000) - 1000000;
      case 3: {
        // Odd mantissas below the binary point: never integral, so they
        // read back as doubles (integral doubles read back as integers).
        double mantissa = double(2 * std::int64_t(random() % 1000000) + 1) * (random() % 2 ? 1 : -1);
        // An odd mantissa halved at least once keeps a fraction: 3 with exponent -1 gives 1.5. The
        // smallest magnitude is 2^-300, far above the subnormal range, so ldexp is exact.
        return std::ldexp(mantissa, -int(1 + random() % 300));
      }
      case 4: {
        // Both spellings of "é", characters that need escaping, "/" which must stay bare, and a
        // character beyond U+FFFF.
        static const std::vector<std::string> pieces{"a", "Z", "\u00e9", "e\u0301", "\n", "\"", "\\", "/", "\x01", "\u2603", "\U0001F600"};
        std::string text;
        for (int i = int(random() % 5); i > 0; --i) text += pieces[random() % pieces.size()];
        return text;
      }
      case 5: {
        nlohmann::json array = nlohmann::json::array();
        for (int i = int(random() % 4); i > 0; --i) array.push_back(generate(depth + 1));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        // The key is drawn from 50 names, so a repeated one overwrites the earlier member and the
        // object may end up with fewer than three.
        for (int i = int(random() % 4); i > 0; --i) object["k" + std::to_string(random() % 50) + "\u00e9"] = generate(depth + 1);
        return object;
      }
    }
  };
  for (int i = 0; i < 500; ++i) {
    nlohmann::json tree = generate(0);
    std::string text = canonical(tree);
    auto back = AnyCodable::parse(text);
    ASSERT_TRUE(back.ok()) << text;
    // Both sides are brought to AnyCodable, so the comparison is between values of the type the
    // program itself parses into.
    EXPECT_EQ(back.value(), AnyCodable::fromJSON(tree).value()) << text;
    // Canonical text is a fixed point: parsing it with the plain JSON parser and writing it again
    // must give the same bytes.
    EXPECT_EQ(canonical(nlohmann::json::parse(text)), text);
  }
}

// The PEM a signer publishes: PEM_write_bio_PUBKEY of the key.
std::string publicKeyPEM(const Ed25519PublicKey& key) {
  // The raw 32-byte key gets wrapped here in the 44-byte structure that the PEM check expects, by
  // OpenSSL and not by the code under test.
  std::string raw = key.raw();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data only points into the BIO's own buffer, so the text has to be copied before
  // BIO_free.
  std::string pem(data, std::size_t(length));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return pem;
}

// A manifest with a matching key and signature. The initialisers run in declaration order, and pem
// and signature read the members above them, so signer and manifest must stay first. Each instance
// generates its own key.
struct SignedManifest {
  Ed25519PrivateKey signer = Ed25519PrivateKey::generate();
  nlohmann::json manifest = nlohmann::json::parse(
      R"({"profileId":"6F1C2A9E-4B7D-4E21-9C3A-0D5E8F7A6B41","version":3,"name":"Acme \u00e9","settings":{"x":1.5,"y":[1,"/"]}})");
  std::string pem = publicKeyPEM(signer.publicKey());
  std::string signature = base64Encode(signer.sign(canonical(manifest)));
};

TEST(ManagedBundleVerify, AcceptsTheSignersSignatureAndRefusesOthers) {
  SignedManifest m;
  EXPECT_TRUE(ManagedBundleCrypto::verify(m.manifest, m.signature, m.pem).value());

  // Line ends of any kind and a different member order change nothing.
  std::string crlf;
  // Turns each LF into CR LF, as a PEM saved on Windows would have.
  for (char c : m.pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(ManagedBundleCrypto::verify(m.manifest, m.signature, crlf).value());
  std::string separators = m.pem;
  // Only the first line end, the one after the BEGIN armour, is replaced; unless U+2028 ends a
  // line, the key text would be swallowed by the armour line.
  separators.replace(separators.find('\n'), 1, "\u2028");
  EXPECT_TRUE(ManagedBundleCrypto::verify(nlohmann::json::parse(m.manifest.dump()), m.signature, separators).value());

  // Another key, another manifest or a short signature verify as false.
  EXPECT_FALSE(ManagedBundleCrypto::verify(m.manifest, m.signature, publicKeyPEM(Ed25519PrivateKey::generate().publicKey())).value());
  auto changed = m.manifest;
  changed["version"] = 4;
  EXPECT_FALSE(ManagedBundleCrypto::verify(changed, m.signature, m.pem).value());
  // This is strict Base64 of five bytes, so the encoding passes and the answer is a plain false,
  // not invalidSignatureEncoding.
  EXPECT_FALSE(ManagedBundleCrypto::verify(m.manifest, base64Encode("short"), m.pem).value());
}

TEST(ManagedBundleVerify, RefusesMalformedSignaturesAndKeys) {
  SignedManifest m;
  using Kind = ManagedBundleError::Kind;
  // Gives nullopt whenever verify reached an answer, even false, so comparing with a Kind also
  // fails if the malformed input was let through as a mere mismatch.
  auto errorOf = [&](std::string_view signature, std::string_view pem) {
    auto result = ManagedBundleCrypto::verify(m.manifest, signature, pem);
    return result.ok() ? std::optional<Kind>() : std::optional<Kind>(result.error().kind);
  };
  std::string wrapped = m.signature;
  // A line break inside the text, which lenient Base64 decoders skip.
  wrapped.insert(40, "\n");
  EXPECT_EQ(errorOf(wrapped, m.pem), Kind::invalidSignatureEncoding);
  // The 64-byte signature encodes to 88 characters ending in "==", so cutting one leaves
  // incomplete padding.
  EXPECT_EQ(errorOf(m.signature.substr(0, m.signature.size() - 1), m.pem), Kind::invalidSignatureEncoding);
  EXPECT_EQ(errorOf(m.signature + " ", m.pem), Kind::invalidSignatureEncoding);

  // The 44-byte structure encodes to one line of 60 characters. The search from offset 5 finds the
  // end of the BEGIN line, so one past it plus 60 lands just before the body's line break.
  std::string trailingSpace = m.pem;
  trailingSpace.insert(trailingSpace.find('\n', 5) + 1 + 60, " ");  // end of the body line
  // Valid Base64 inside valid armour, but of the bare 32-byte key, so only the length check can
  // refuse it.
  std::string bareKey = "-----BEGIN PUBLIC KEY-----\n" + base64Encode(m.signer.publicKey().raw()) + "\n-----END PUBLIC KEY-----\n";
  // The halved PEM keeps 56 of 113 characters: the 27 of the BEGIN line and 29 of the body, which
  // is no whole number of Base64 groups.
  for (const auto& pem : {trailingSpace, bareKey, std::string("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"),
                          std::string("not a pem"), m.pem.substr(0, m.pem.size() / 2)}) {
    EXPECT_EQ(errorOf(m.signature, pem), Kind::invalidPublicKey) << pem;
  }
}

// A box made by an independent implementation (the control plane's) for a
// fixed recipient key opens to its plaintext.
TEST(ManagedBundleOpen, OpensABoxSealedByTheControlPlane) {
  // The recipient key has to stay fixed, since the box below was sealed to its public half.
  auto recipient = X25519PrivateKey::fromRaw(*hexDecode("010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392"));
  ASSERT_TRUE(recipient);
  // With a plaintext of 27 bytes the box has 60 + 27 = 87.
  auto box = hexDecode(
      "5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36c8c9cacbcccdcecfd0d1d2d311bacd83548332a126"
      "20de7272dd2f97d00f7aa1453f59f65ac95f817298fcab9798c0f43dd04626172a75");
  ASSERT_TRUE(box);
  auto plaintext = ManagedBundleCrypto::open(*box, *recipient);
  ASSERT_TRUE(plaintext.ok()) << plaintext.error().description();
  EXPECT_EQ(*plaintext, R"({"assets":{"a.txt":"aGk="}})");
}

// Seals as the control plane does; `recipientFirst` swaps the salt's halves.
std::string seal(std::string_view plaintext, const X25519PrivateKey& recipient, bool recipientFirst = false) {
  auto ephemeral = X25519PrivateKey::generate();
  // The salt is bound to both public keys in a set order, so swapping the halves derives another
  // key from the same shared secret.
  std::string salt = recipientFirst ? recipient.publicKey() + ephemeral.publicKey()
                                    : ephemeral.publicKey() + recipient.publicKey();
  // The sender combines its ephemeral private key with the recipient's public key; open reaches
  // the same secret from the opposite halves.
  auto key = hkdfSHA256(*ephemeral.sharedSecret(recipient.publicKey()), salt,
                        ManagedBundleCrypto::sealedBoxContextLabel, 32);
  std::string nonce = randomBytes(12);
  // The sealed part already ends in its 16-byte tag, which is why the empty plaintext below gives
  // 32 + 12 + 16 = 60 bytes.
  return ephemeral.publicKey() + nonce + *aes256GCMSeal(*key, nonce, plaintext);
}

TEST(ManagedBundleOpen, RefusesShortTamperedAndMisdirectedBoxes) {
  auto recipient = X25519PrivateKey::generate();
  std::string empty = seal("", recipient);
  ASSERT_EQ(empty.size(), 60u);
  EXPECT_EQ(ManagedBundleCrypto::open(empty, recipient).value(), "");
  // One byte below the minimum must be reported as too short, not as a failed authentication.
  EXPECT_EQ(ManagedBundleCrypto::open(empty.substr(0, 59), recipient).error().kind,
            ManagedBundleError::Kind::sealedBoxTooShort);

  std::string box = seal("payload", recipient);
  // Walks through all the parts of the box. A changed key byte alters the shared secret and the
  // salt, a changed nonce byte the decryption, and a changed ciphertext or tag byte the
  // authentication.
  for (std::size_t i = 0; i < box.size(); ++i) {
    std::string altered = box;
    altered[i] = char(altered[i] ^ 0x01);
    EXPECT_FALSE(ManagedBundleCrypto::open(altered, recipient).ok()) << "byte " << i;
  }
  // Still 66 bytes, above the minimum, so the refusal has to come from the authentication.
  EXPECT_FALSE(ManagedBundleCrypto::open(box.substr(0, box.size() - 1), recipient).ok());
  // A box that is intact but made with the salt in the other order.
  EXPECT_FALSE(ManagedBundleCrypto::open(seal("payload", recipient, true), recipient).ok());
  EXPECT_FALSE(ManagedBundleCrypto::open(box, X25519PrivateKey::generate()).ok());
  // An all-zero (small-order) ephemeral key is refused, not agreed.
  std::string zero = std::string(32, '\0') + box.substr(32);
  EXPECT_EQ(ManagedBundleCrypto::open(zero, recipient).error().kind, ManagedBundleError::Kind::cryptoFailure);
}

TEST(ManagedBundleError, ShowsTheCaseName) {
  EXPECT_EQ(ManagedBundleError::assetMissing("logo.png").description(), "assetMissing(\"logo.png\")");
  EXPECT_EQ(ManagedBundleError::assetHashMismatch("a").description(), "assetHashMismatch(\"a\")");
  // A kind without a file name or reason shows its bare name, without parentheses.
  EXPECT_EQ((ManagedBundleError{ManagedBundleError::Kind::signatureInvalid, ""}).description(), "signatureInvalid");
}

// The fuzzer's seeds (hostile manifests, PEMs, boxes and records) keep its invariants.
TEST(ManagedBundleFuzzCorpus, SeedsKeepTheirInvariants) {
  auto folder = testing::sourceDirectory() / "testing/corpus/managed_bundle";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode, so that line ends in a seed reach the checks unchanged.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Nothing is returned to check: a broken invariant aborts the whole test process.
    fuzz::managedBundle(bytes.str());
    ++seeds;
  }
  // Without this, an empty corpus folder would pass with nothing checked.
  EXPECT_GT(seeds, 5u);
}

}  // namespace
}  // namespace halcyte
