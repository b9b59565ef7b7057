/*
 * Checks SRPClient against values computed outside it: a fixed exchange in both text modes, and a
 * plain GCM written here that seals and opens what the session handles. Most tests build a client
 * with fixed secrets, feed it a message 1 made from the fixture, and then try the key it derived.
 * Envelopes for decrypt() are put together by hand, because the session's own have the outgoing
 * layout, which it does not read back. Refusals are compared by their exact error, which also
 * fixes the order of the checks.
 */
#include "BrowserBridges/credentials/srp_client.h"

#include <gtest/gtest.h>

#include "BrowserBridges/credentials/native_host_message_fuzz_check_test_support.h"
#include "Platform/core/encoding.h"
#include "Platform/crypto/aes128_gcm.h"
#include "testing/fuzz_corpus.h"

namespace halcyte {
namespace {

// Dereferenced unchecked, so it is only for digits known to be valid.
std::string fromHex(std::string_view digits) { return *hexDecode(digits); }

// GCM written out as SP 800-38D gives it, bit by bit, as the independent
// reference for the session's envelopes.
struct ReferenceGCM {
  // Multiplies by shift and add: V runs through Y times rising powers of x, and Z collects those
  // whose bit in X is set. An X of 0x80 and 15 zero bytes is the number one: only the first round
  // adds, and the result is Y.
  static std::string gfMul128(const std::string& X, const std::string& Y) {
    std::string Z(16, '\0'), V = Y;
    for (int i = 0; i < 128; ++i) {
      // GCM counts bits from the top of byte 0, so bit 9 is in byte 1 after a shift by 6.
      if ((std::uint8_t(X[i / 8]) >> (7 - i % 8)) & 1) {
        for (int j = 0; j < 16; ++j) Z[j] = char(Z[j] ^ V[j]);
      }
      // Read before the shift, which drops this bit.
      bool carry = std::uint8_t(V[15]) & 1;
      // Goes from the last byte down so that V[j - 1] is still unshifted when its low bit moves
      // into V[j].
      for (int j = 15; j > 0; --j) V[j] = char((std::uint8_t(V[j]) >> 1) | ((std::uint8_t(V[j - 1]) & 1) << 7));
      V[0] = char(std::uint8_t(V[0]) >> 1);
      // The dropped bit stands for x^128, which the field's polynomial replaces by x^7 + x^2 + x +
      // 1; in this bit order that is 0xe1 in the first byte.
      if (carry) V[0] = char(V[0] ^ 0xe1);
    }
    return Z;
  }
  // `data` is taken by value because it is filled with zeros to whole blocks. Each block is mixed
  // into Y and multiplied by H, so the order of the blocks counts.
  static std::string ghash(const std::string& H, std::string data) {
    if (data.size() % 16) data.append(16 - data.size() % 16, '\0');
    std::string Y(16, '\0');
    for (std::size_t i = 0; i < data.size(); i += 16) {
      for (int j = 0; j < 16; ++j) Y[j] = char(Y[j] ^ data[i + j]);
      Y = gfMul128(Y, H);
    }
    return Y;
  }
  // Writes the number big-endian into the last 8 bytes: 128 bits gives 0x80 in byte 15. The first
  // 8 stay zero, which serves as padding after an IV and as the length of the absent additional
  // data in the tag.
  static std::string lengthBlock(std::uint64_t bits) {
    std::string out(16, '\0');
    for (int i = 0; i < 8; ++i) out[15 - i] = char(bits >> (8 * i));
    return out;
  }
  // Ciphertext and tag for a 16-byte IV.
  static std::pair<std::string, std::string> seal(const std::string& key, const std::string& iv, const std::string& p) {
    auto aes = [&](const std::string& block) { return *aes128EncryptBlock(key, block); };
    std::string Hk = aes(std::string(16, '\0'));
    // Only a 96-bit IV is used directly; one of 16 bytes is hashed together with its length to get
    // the first counter block.
    std::string J0 = ghash(Hk, iv + lengthBlock(128));
    std::string counter = J0, C;
    for (std::size_t i = 0; i < p.size(); i += 16) {
      // Adds one to the last four bytes only, before each use, so J0 itself is kept for the tag.
      // The carry moves left while a byte wraps to zero: 00 ff becomes 01 00.
      for (int j = 15; j >= 12; --j) {
        counter[j] = char(counter[j] + 1);
        if (counter[j] != 0) break;
      }
      std::string stream = aes(counter);
      for (std::size_t j = 0; j < 16 && i + j < p.size(); ++j) C.push_back(char(p[i + j] ^ stream[j]));
    }
    // Padded here so that the length block starts on a block boundary; the length itself counts
    // the ciphertext without padding.
    std::string padded = C;
    if (padded.size() % 16) padded.append(16 - padded.size() % 16, '\0');
    std::string S = ghash(Hk, padded + lengthBlock(std::uint64_t(C.size()) * 8));
    // The tag is the hash masked with the encrypted J0. With no plaintext the hashed block is all
    // zero and so is S, which leaves just AES(J0).
    std::string T = aes(J0);
    for (int j = 0; j < 16; ++j) T[j] = char(T[j] ^ S[j]);
    return {C, T};
  }
};

// The exchange of an independently computed fixture (Python integers):
// identity 16 × 11, private exponent 32 × 22, server exponent 32 × 33,
// code "123456", salt 01…10.
constexpr const char* kIdentity = "11111111111111111111111111111111";
constexpr const char* kSalt = "0102030405060708090a0b0c0d0e0f10";
// B, M, hamk and key are hex digits in both modes, and the tests turn them into the mode's text;
// tid is already in that text.
struct ExchangeFixture {
  bool base64;
  const char* tid;
  const char* B;
  const char* M;
  const char* hamk;
  const char* key;
};
// The inputs are the same in both entries, yet B, M, hamk and key differ because the TID's text is
// hashed with the code.
const ExchangeFixture kFixtures[] = {
    {false, "0x11111111111111111111111111111111",
     "0c2c517e3303377a17f472075ea3592eb6c49d577d0516b90dcd10982ae144a9324f218351557f06aba81ba452cfc3262dd40ed4db5019c3cb"
     "221b84239a695a0293535b022e69fe696652f2984f34c76670dc3197c755d9a53633c0849738205434a3bc801444b6fdc8f70d4c9d22cb707b"
     "e026c12172716f61bd03d44d4d315c3f374263b1833c797c68a023c68a6d8534ad0187769730582a45b274a0d7da370b24a8ebd33c5ea55b49"
     "e056d22f016b7e32bced2dbe604216e1f671840739792e3c6f270f818087592f1daf6635de82783315643e293d8476c484c8737024b6538ff2"
     "8689bde08f58e35ce19af0d1cd368f8968fc134655a1543d7514508c094794db29458ff1ae1d8d524f5e97eb22bad75dc230fb53d7ca1b22c0"
     "89918ba6894bd2f3daa24c89e2c81043fe9e91c4688cb54ab1d3d2a25a19ea7a597e5bd27645ceaa3886c446d5a68398bbede6b5c1f4f23126"
     "c9c16cce5ea52c30c8ec61ee48624978d5ae03df07eeacf9391efcfe990249df195aa0343ff15f4b4566",
     "a2b9b97b524ee93d970ce5ffd09351c4d584552b0667479687a6c0a1eedafad7",
     "be326e5984f19de7b656f53f31f6212c0ec9b915d65e5c897608b2ff723b7e04", "e0e8b792571abb9d006f449dca0b00d6"},
    {true, "EREREREREREREREREREREQ==",
     "aa6b4e8fef26c12d77b78e069d486f859c89a0e5c375f7fec758d89e8149c6b79c40f1f85d30c54eae0fff625b5dc533a4d39352fc4518ab76"
     "fabf02e38b3ed56916508e554c1d8cb373e19dee25b1430580d506900cc795e4419f525bb6a4f0e3d1862ba8e6029007257a61ad3d7df9a52a"
     "ec2382cbe0dad6a56b18ea78485e3dd34d7c72ee2f32dab1564487e6f06de70e4e7affb81758b1e28f8a6ac3a1bfdc4f1096615d5ce99732ff"
     "6c6c951086142789a4bc27650108b134d563cd42b55a0f5cc9ba7ab6b9f614ccbf2ec9d60908547c69f3c82fdf19e29d1cbb56f4cf72f3b31d"
     "f1c368de73ed850f04762d08e51648021353bcc3793e249a544a854502600281919381682dadfe88db543e33762b58b2b211bf5de6eb48ea3f"
     "8890634e0f463df2fda2ad49bff98559334c2ee62b8cd8053108552443ca4fc50e72f96a91fb6f66224d79eb98949a411cd5d8d2c6fe9cf94d"
     "8d3e2e9ac1db3439864a4a360d4427a19dbb117047dafe450eccdb9a5123c705b5addc6e6d0dc3a9a7ae",
     "b3f5fbe257e72a6bda8721aab20c73d3f44517e6bd14e66b9bb40b02745f1e47",
     "1bf224eb7c244d9f979f9afb09024504e09f11b4d6a2d6343048e28673d381fd", "2b482e79d917d35b117551591c03f136"},
};

// The version set here holds for the whole exchange unless a message 1 brings its own PROTO.
SRPClient fixtureClient(bool base64, int protocol = 1) {
  SRPClient client = SRPClient::withSecrets(fromHex(kIdentity), std::string(32, '\x22'));
  client.shouldUseBase64 = base64;
  client.protocolVersion = protocol;
  client.pin = "123456";
  return client;
}

std::string text(const SRPClient& client, const std::string& bytes) { return client.textForm(bytes); }

nlohmann::json decodePAKE(const std::string& pake) { return nlohmann::json::parse(*base64Decode(pake)); }

// Leaves PROTO out, so the version chosen in fixtureClient() stays.
nlohmann::json message1(const SRPClient& client, const ExchangeFixture& fixture) {
  return {{"s", (client.shouldUseBase64 ? "" : "0x") + text(client, fromHex(kSalt))},
          {"B", (client.shouldUseBase64 ? "" : "0x") + text(client, fromHex(fixture.B))}};
}

TEST(SRPClient, ExchangeMatchesTheIndependentFixtureInBothTextModes) {
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.base64 ? "base64" : "hex");
    SRPClient client = fixtureClient(fixture.base64);
    EXPECT_EQ(client.tid(), fixture.tid);
    std::string A = client.publicValue().bytes();
    std::string expectedA = fixture.base64 ? base64Encode(A) : "0x" + hexEncode(A);
    // Compared as text and not as parsed JSON, so the order of the members is checked too.
    EXPECT_EQ(*base64Decode(client.initialMessage()),
              std::string("{\"TID\":\"") + fixture.tid + "\",\"MSG\":0,\"A\":\"" + expectedA +
                  "\",\"VER\":\"1.0\",\"PROTO\":[0,1]}");

    auto m2 = client.processMessage1(message1(client, fixture));
    ASSERT_TRUE(m2) << m2.error().description();
    EXPECT_EQ(*base64Decode(*m2), std::string("{\"TID\":\"") + fixture.tid + "\",\"MSG\":2,\"M\":\"" +
                                      text(client, fromHex(fixture.M)) + "\"}");
    // The server proof in the other text form is a mismatch.
    SRPClient other = fixtureClient(!fixture.base64);
    auto wrongForm = client.processMessage3({{"HAMK", other.textForm(fromHex(fixture.hamk))}});
    EXPECT_EQ(wrongForm.error(), SRPError::authenticationFailed("HAMK verification failed"));
    // The refusal above left the session as it was, so the right proof is still accepted, and an
    // ErrCode of 0 is no error.
    EXPECT_TRUE(client.processMessage3({{"ErrCode", 0}, {"HAMK", text(client, fromHex(fixture.hamk))}}));

    // The session key seals what the reference opens (outgoing C ‖ T ‖ IV).
    auto envelope = client.encrypt("{\"ACT\":5}");
    ASSERT_TRUE(envelope);
    // 9 bytes of ciphertext, then 16 of tag and 16 of IV.
    ASSERT_EQ(envelope->size(), 9u + 32u);
    // The IV is random, so it is taken from the end of the envelope and handed to the reference.
    std::string iv = envelope->substr(envelope->size() - 16);
    auto [C, T] = ReferenceGCM::seal(fromHex(fixture.key), iv, "{\"ACT\":5}");
    EXPECT_EQ(envelope->substr(0, envelope->size() - 16), C + T);
  }
}

// Incoming envelopes, IV ‖ C ‖ T: a 16-byte IV goes through GCM's hashed
// pre-counter block, one whose last four bytes are zero is a 96-bit nonce.
TEST(SRPClient, OpensBothIncomingIVForms) {
  const auto& fixture = kFixtures[0];
  SRPClient client = fixtureClient(false);
  // Message 3 is not needed: decrypt() asks only for the key, which message 1 sets.
  ASSERT_TRUE(client.processMessage1(message1(client, fixture)));
  std::string key = fromHex(fixture.key);
  std::string plaintext = "{\"STATUS\":0,\"Entries\":[{\"USR\":\"alice\"}]}";

  std::string iv128 = fromHex("000102030405060708090a0b0c0d0e0f");
  auto [C, T] = ReferenceGCM::seal(key, iv128, plaintext);
  EXPECT_EQ(client.decrypt(iv128 + C + T).value(), plaintext);
  auto sealed = aes128GCMSeal(key, iv128, plaintext);  // OpenSSL agrees with the reference
  EXPECT_EQ(sealed->ciphertext + sealed->tag, C + T);
  std::string tampered = iv128 + C + T;
  // The IV takes bytes 0 to 15, so this flips a bit in the fifth byte of the ciphertext.
  tampered[20] ^= 1;
  EXPECT_EQ(client.decrypt(tampered).error(), SRPError::invalidMessage("AES-GCM tag verification failed"));

  std::string nonce = fromHex("cafebabefacedbaddecaf888");
  auto short96 = aes128GCMSeal(key, nonce, plaintext);
  // 12 bytes of nonce and four zeros fill the 16-byte IV field, and those zeros tell decrypt() to
  // use only the first 12.
  std::string envelope96 = nonce + std::string(4, '\0') + short96->ciphertext + short96->tag;
  EXPECT_EQ(client.decrypt(envelope96).value(), plaintext);
  envelope96[15] = 1;  // a non-zero counter byte: the 128-bit path, which fails
  EXPECT_FALSE(client.decrypt(envelope96));

  auto oneByte = ReferenceGCM::seal(key, iv128, "x");
  EXPECT_EQ(client.decrypt(iv128 + oneByte.first + oneByte.second).value(), "x");  // 33 bytes
  // 32 bytes leave no ciphertext between IV and tag, one byte less than the case above.
  EXPECT_EQ(client.decrypt(std::string(32, 'a')).error(), SRPError::invalidMessage("Data too short"));

  // An empty plaintext: the tag AES_K(J0), then the IV.
  auto empty = client.encrypt("");
  ASSERT_EQ(empty->size(), 32u);
  EXPECT_EQ(empty->substr(0, 16), ReferenceGCM::seal(key, empty->substr(16), "").second);
  // The session's own envelope is not readable in the incoming layout.
  EXPECT_FALSE(client.decrypt(*client.encrypt(plaintext)));
}

TEST(SRPClient, RefusesBadMessagesInOrder) {
  // The first case breaks two rules at once, and its error shows that the fields are checked
  // before the code.
  struct Case {
    const char* name;
    nlohmann::json message;
    bool pinSet;
    SRPError error;
  };
  std::string N = SRPClient::N().hex();
  const Case cases[] = {
      {"no s, no code", {{"B", "0x05"}}, false, SRPError::invalidMessage("Missing s or B in message 1")},
      {"B not text", {{"s", "0x01"}, {"B", 5}}, true, SRPError::invalidMessage("Missing s or B in message 1")},
      {"no code", {{"s", "0x01"}, {"B", "0x05"}}, false, SRPError::invalidMessage("PIN not set")},
      {"B = N", {{"s", "0x01"}, {"B", "0x" + N}}, true, SRPError::invalidMessage("B mod N == 0")},
      {"B empty", {{"s", "0x01"}, {"B", ""}}, true, SRPError::invalidMessage("B mod N == 0")},
      {"version 2", {{"s", "0x01"}, {"B", "0x05"}, {"PROTO", 2}}, true,
       SRPError::invalidMessage("Unknown protocol version 2")},
  };
  for (const auto& c : cases) {
    SRPClient client = fixtureClient(false);
    if (!c.pinSet) client.pin.reset();
    auto result = client.processMessage1(c.message);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(client.hasSessionKey(), std::string(c.name) == "version 2") << c.name;  // keyed before step 7
  }
  // No message 1 has run on these clients. The 40 bytes are long enough for an envelope, so the
  // absent key is the only reason to refuse.
  EXPECT_EQ(fixtureClient(false).encrypt("x").error(), SRPError::noSessionKey());
  EXPECT_EQ(fixtureClient(false).decrypt(std::string(40, 'a')).error(), SRPError::noSessionKey());

  // This client never saw message 1 and so expects no particular proof; a well-formed HAMK must
  // still be refused, not accepted for lack of something to compare.
  SRPClient proof = fixtureClient(false);
  EXPECT_EQ(proof.processMessage3({{"ErrCode", 3}}).error(), SRPError::authenticationFailed("Server returned error 3"));
  EXPECT_EQ(proof.processMessage3(nlohmann::json::object()).error(),
            SRPError::authenticationFailed("Missing HAMK in message 3"));
  EXPECT_EQ(proof.processMessage3({{"HAMK", "00"}}).error(), SRPError::authenticationFailed("HAMK verification failed"));
  SRPClient upload = fixtureClient(false, 0);
  EXPECT_TRUE(upload.processMessage3(nlohmann::json::object()));  // protocol 0 carries no proof
}

// Protocol 0 uploads the verifier, sealed: as bytes in Base64 mode, as its
// hex text in hex mode.
TEST(SRPClient, VerifierUploadInBothModes) {
  for (const auto& fixture : kFixtures) {
    SRPClient client = fixtureClient(fixture.base64, 0);
    auto m2 = client.processMessage1(message1(client, fixture));
    ASSERT_TRUE(m2);
    auto object = decodePAKE(*m2);
    EXPECT_EQ(object.size(), 3u);
    EXPECT_EQ(object["MSG"], 2);
    std::string envelope = client.decodeText(object["v"].get<std::string>());
    // The sealed verifier has the outgoing layout: the last 16 bytes are the IV and the 16 before
    // them the tag.
    std::string iv = envelope.substr(envelope.size() - 16);
    std::string sealed = envelope.substr(0, envelope.size() - 16);
    auto opened = aes128GCMOpen(fromHex(fixture.key), iv, sealed.substr(0, sealed.size() - 16),
                                sealed.substr(sealed.size() - 16));
    ASSERT_TRUE(opened);
    // x = H(s ‖ H(I ":" P)); v = g^x mod N.
    std::string inner = SRPClient::H(std::string(fixture.tid) + ":123456");
    // The TID's text is hashed, not the raw identity, so v differs between the modes for the same
    // code and salt.
    BigUnsigned v = SRPClient::g().modPow(BigUnsigned::fromBytes(SRPClient::H(fromHex(kSalt) + inner)), SRPClient::N());
    EXPECT_EQ(*opened, fixture.base64 ? v.bytes() : hexEncode(v.bytes()));
  }
}

TEST(SRPClient, DecodesInboundTextLeniently) {
  // The three digits left after the prefix become "0ABC", which makes the pairs 0A and BC.
  EXPECT_EQ(SRPClient::decodeHexLenient("0xABC"), "\x0a\xbc");
  EXPECT_EQ(SRPClient::decodeHexLenient("zz12"), "\x12");
  EXPECT_EQ(SRPClient::decodeHexLenient(""), "");
  SRPClient base64 = fixtureClient(true);
  EXPECT_EQ(base64.decodeText("AQI="), "\x01\x02");
  // Missing padding, the URL alphabet and a trailing newline each void the whole text; nothing is
  // decoded in part.
  for (const char* bad : {"AQI", "AQ-_", "AQI=\n"}) EXPECT_EQ(base64.decodeText(bad), "") << bad;
}

TEST(SRPClient, SMSGTexts) {
  for (const auto& fixture : kFixtures) {
    SRPClient client = fixtureClient(fixture.base64);
    ASSERT_TRUE(client.processMessage1(message1(client, fixture)));
    std::string key = fromHex(fixture.key);
    // Outgoing: exactly TID and SDATA; slashes never escaped.
    for (int i = 0; i < 8; ++i) {
      auto smsg = client.createSMSG("{\"ACT\":5,\"URL\":\"example.com/\"}");
      ASSERT_TRUE(smsg);
      EXPECT_EQ(smsg->find("\\/"), std::string::npos);
      auto object = nlohmann::json::parse(*smsg);
      EXPECT_EQ(object.size(), 2u);
      EXPECT_EQ(object["TID"], fixture.tid);
    }
    // Incoming: IV ‖ C ‖ T in SDATA; other text members ignored.
    std::string iv = fromHex("0f0e0d0c0b0a09080706050403020100");
    auto seal = [&](const std::string& plaintext) {
      auto [C, T] = ReferenceGCM::seal(key, iv, plaintext);
      return client.textForm(iv + C + T);
    };
    // The TID is not this session's: parseSMSG() requires it to be text but does not compare it.
    nlohmann::json reply{{"TID", "x"}, {"SDATA", seal("{\"STATUS\":0}")}};
    EXPECT_EQ(client.parseSMSG(reply.dump()).value(), "{\"STATUS\":0}");
    // The sealed part is valid here, so the number alone causes the refusal.
    nlohmann::json numeric{{"SDATA", seal("{}")}, {"n", 1}};
    EXPECT_EQ(client.parseSMSG(numeric.dump()).error(), SRPError::invalidMessage("Invalid SMSG format"));
    EXPECT_EQ(client.parseSMSG("{\"TID\":\"x\"}").error(), SRPError::invalidMessage("Invalid SMSG format"));
    EXPECT_FALSE(client.parseSMSG("not json"));
    // The tag is right for these two bytes, so the refusal comes from the UTF-8 check after
    // decryption.
    nlohmann::json binary{{"SDATA", seal("\xff\xfe")}};
    EXPECT_EQ(client.parseSMSG(binary.dump()).error(), SRPError::invalidMessage("Decrypted data is not valid UTF-8"));
    // In both modes this decodes to no bytes at all, which decrypt() then finds too short.
    nlohmann::json undecodable{{"SDATA", "!!"}};
    EXPECT_FALSE(client.parseSMSG(undecodable.dump()));
  }
}

TEST(SRPClient, FreshSessionsDiffer) {
  auto first = SRPClient::create(), second = SRPClient::create();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->identity(), second->identity());
  EXPECT_EQ(first->identity().size(), 16u);
  EXPECT_NE(first->publicValue(), second->publicValue());
  // modPow reduces modulo N, so the public value is below it.
  EXPECT_LT(first->publicValue(), SRPClient::N());
}

// The native host message fuzzer's seeds (messages 1 and 3, sealed
// messages, errors and garbage) keep its checks.
TEST(NativeHostMessageFuzzCorpus, SeedsKeepTheirChecks) {
  auto inputs = testing::corpusInputs("native_host_message");
  for (const auto& input : inputs) fuzz::nativeHostMessage(input);
  // With no inputs the loop would check nothing and still pass, so a minimum number is required.
  EXPECT_GT(inputs.size(), 5u);
}

}  // namespace
}  // namespace halcyte
