/*
 * Writes a PKCS #12 blob by nesting DER strings from the inside out, so each length is known
 * before its header is written. The file-local helpers return finished elements and throw on
 * failure, while build() turns that throw into an error result. The password takes two routes: its
 * UTF-8 bytes feed PBKDF2 for the key bag's encryption, and its BMPString form feeds the PKCS #12
 * derivation for the MAC key. The MAC comes last because it covers the finished safe contents.
 */
#include "SandboxEngine/managed/pkcs12_builder.h"

#include <optional>
#include <vector>

#include "Platform/core/random.h"
#include "Platform/crypto/aes.h"
#include "Platform/crypto/key_derivation.h"
#include "Platform/crypto/sha1.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

constexpr char kInteger = 0x02, kOctetString = 0x04, kObjectID = 0x06, kSequence = 0x30, kSet = 0x31;
// 0xA0 joins the context class bits 0x80, the constructed flag 0x20 and tag number 0.
constexpr char kContext0 = char(0xA0);
constexpr std::size_t kLocalKeyIDSize = 20, kSaltSize = 16, kIVSize = 16, kMACSaltSize = 20;
constexpr std::uint8_t kMACKeyMaterial = 3;

// Ends a build at the first failure; caught in build().
struct BuildFailure {
  // Becomes PKCS12Error::step, so it ends up inside the text of description().
  std::string step;
};

// Each element passes through here, so the 16,777,215-byte limit of derLength() holds at every
// nesting level, the outermost SEQUENCE included.
std::string tlv(char tag, std::string_view content) {
  auto length = PKCS12Builder::derLength(content.size());
  if (!length) throw BuildFailure{"element too long"};
  std::string out(1, tag);
  out += *length;
  out += content;
  return out;
}

// SEQUENCE or SET of the elements in order.
std::string set(char tag, std::initializer_list<std::string_view> elements) {
  std::string content;
  for (auto element : elements) content += element;
  return tlv(tag, content);
}

std::string oid(const std::string& content) { return tlv(kObjectID, content); }
std::string octets(std::string_view content) { return tlv(kOctetString, content); }
std::string integer(std::uint64_t value) { return tlv(kInteger, PKCS12Builder::integerContent(value)); }
// The explicit length 2 keeps the zero byte, which would otherwise end the literal after 05.
std::string null() { return std::string("\x05\x00", 2); }
std::string explicit0(std::string_view element) { return tlv(kContext0, element); }

std::string pkcs12BuilderRequired(std::optional<std::string> value, const char* step) {
  if (!value) throw BuildFailure{step};
  return std::move(*value);
}

// Content octets of a dotted object identifier.
std::string encodeOID(std::initializer_list<std::uint64_t> arcs) {
  std::vector<std::uint64_t> values(arcs);
  std::string out;
  // Base 128, high group first, with the top bit set on each byte but the last. For 113549 the
  // groups are 6, 119 and 13, giving 86 F7 0D.
  auto base128 = [&out](std::uint64_t value) {
    std::string bytes(1, char(value & 0x7F));
    while (value >>= 7) bytes.insert(bytes.begin(), char(0x80 | (value & 0x7F)));
    out += bytes;
  };
  // DER folds the first two arcs into one number, so 1, 2 becomes 42 (2A). At least two arcs must
  // therefore be given.
  base128(values[0] * 40 + values[1]);
  for (std::size_t i = 2; i < values.size(); ++i) base128(values[i]);
  return out;
}

std::string contentInfo(std::string_view der) { return set(kSequence, {oid(PKCS12Builder::OID::pkcs7Data()), explicit0(octets(der))}); }

// Builds an EncryptedPrivateKeyInfo. Salt, IV and iteration count are stored in clear beside the
// ciphertext because an importer needs them to derive the same key. The PRF is named explicitly
// since PBKDF2 parameters without one mean HMAC-SHA1, which would yield a different key.
std::string shroudPKCS8(std::string_view pkcs8, std::string_view passwordUTF8, std::uint32_t iterations) {
  std::string salt = randomBytes(kSaltSize);
  std::string iv = randomBytes(kIVSize);
  std::string key = pkcs12BuilderRequired(pbkdf2HMACSHA256(passwordUTF8, salt, iterations, kAES256KeySize), "PBKDF2");
  std::string ciphertext = pkcs12BuilderRequired(aes256CBCEncrypt(key, iv, pkcs8), "AES-256-CBC");
  using O = PKCS12Builder::OID;
  std::string kdf = set(kSequence, {oid(O::pbkdf2()), set(kSequence, {octets(salt), integer(iterations),
                                                                     set(kSequence, {oid(O::hmacWithSHA256()), null()})})});
  std::string scheme = set(kSequence, {oid(O::aes256CBC()), octets(iv)});
  std::string algorithm = set(kSequence, {oid(O::pbes2()), set(kSequence, {kdf, scheme})});
  return set(kSequence, {algorithm, octets(ciphertext)});
}

}  // namespace

// Each accessor encodes its arcs on the first call and keeps the result in a function-local
// static, so the returned reference stays valid and there is no initialization order between files
// to mind.
#define HALCYTE_OID(name, ...)                                  \
  const std::string& PKCS12Builder::OID::name() {               \
    static const std::string value = encodeOID({__VA_ARGS__}); \
    return value;                                               \
  }
HALCYTE_OID(pkcs7Data, 1, 2, 840, 113549, 1, 7, 1)
HALCYTE_OID(pkcs8ShroudedKeyBag, 1, 2, 840, 113549, 1, 12, 10, 1, 2)
HALCYTE_OID(certBag, 1, 2, 840, 113549, 1, 12, 10, 1, 3)
HALCYTE_OID(x509Certificate, 1, 2, 840, 113549, 1, 9, 22, 1)
HALCYTE_OID(sha1, 1, 3, 14, 3, 2, 26)
HALCYTE_OID(pkcs9LocalKeyID, 1, 2, 840, 113549, 1, 9, 21)
HALCYTE_OID(pbes2, 1, 2, 840, 113549, 1, 5, 13)
HALCYTE_OID(pbkdf2, 1, 2, 840, 113549, 1, 5, 12)
HALCYTE_OID(aes256CBC, 2, 16, 840, 1, 101, 3, 4, 1, 42)
HALCYTE_OID(hmacWithSHA256, 1, 2, 840, 113549, 2, 9)
#undef HALCYTE_OID

std::optional<std::string> PKCS12Builder::derLength(std::size_t length) {
  if (length < 0x80) return std::string(1, char(length));
  if (length < 0x100) return std::string{char(0x81), char(length)};
  if (length < 0x10000) return std::string{char(0x82), char(length >> 8), char(length & 0xFF)};
  if (length < 0x1000000)
    return std::string{char(0x83), char(length >> 16), char((length >> 8) & 0xFF), char(length & 0xFF)};
  return std::nullopt;
}

std::string PKCS12Builder::integerContent(std::uint64_t value) {
  std::string out;
  // The body runs before the test, so zero still yields one octet.
  do {
    out.insert(out.begin(), char(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  // A set top bit would make the INTEGER negative: 128 is written 00 80, while 2048 stays 08 00.
  if (static_cast<unsigned char>(out[0]) & 0x80) out.insert(out.begin(), '\0');
  return out;
}

std::optional<std::string> PKCS12Builder::bmpPassword(std::string_view password) {
  std::string out;
  for (std::size_t offset = 0; offset < password.size();) {
    std::size_t start = offset;
    char32_t scalar = unicode::decodeScalar(password, offset);
    // U+FFFD is both the decoder's replacement value and a character a password may contain. Only
    // the bytes consumed tell them apart: EF BF BD is the real character, anything else is
    // malformed input.
    bool malformed = scalar == 0xFFFD && password.substr(start, offset - start) != "\xEF\xBF\xBD";
    if (malformed || scalar > 0xFFFF) return std::nullopt;
    out += char(scalar >> 8);
    out += char(scalar & 0xFF);
  }
  // The terminator is part of the derivation's input, so even an empty password contributes two
  // bytes.
  out += std::string(2, '\0');
  return out;
}

std::optional<std::string> PKCS12Builder::pkcs12KDF(std::string_view password, std::string_view salt,
                                                    std::uint32_t iterations, std::uint8_t id,
                                                    std::size_t keyLength) {
  constexpr std::size_t u = kSHA1Size, v = 64;
  if (iterations == 0) return std::nullopt;
  auto repeatToBlocks = [](std::string_view input) {
    std::string out;
    if (input.empty()) return out;
    // Rounds up to whole 64-byte blocks: a 20-byte salt fills 64 bytes and a 66-byte password 128.
    // The input is repeated cyclically, its last copy cut short.
    std::size_t length = (input.size() + v - 1) / v * v;
    for (std::size_t i = 0; i < length; ++i) out += input[i % input.size()];
    return out;
  };
  std::string D(v, char(id));
  std::string I = repeatToBlocks(salt) + repeatToBlocks(password);
  std::string output;
  while (output.size() < keyLength) {
    auto A = sha1(D + I);
    if (!A) return std::nullopt;
    for (std::uint32_t r = 1; r < iterations; ++r) {
      A = sha1(*A);
      if (!A) return std::nullopt;
    }
    output += *A;
    // The update below only serves a following block, so a 20-byte key never reaches it.
    if (output.size() >= keyLength) break;
    // I_j = (I_j + B + 1) mod 2^512 for every 64-byte block, B = A repeated to 64 bytes.
    std::string B;
    for (std::size_t i = 0; i < v; ++i) B += (*A)[i % u];
    for (std::size_t j = 0; j < I.size(); j += v) {
      // The initial carry is the "+ 1" of the formula. Bytes are added from the last to the first,
      // as the block is a big-endian number, and the carry left at the end is dropped, which is
      // the reduction mod 2^512.
      unsigned carry = 1;
      for (std::size_t k = v; k-- > 0;) {
        unsigned sum = static_cast<unsigned char>(I[j + k]) + static_cast<unsigned char>(B[k]) + carry;
        I[j + k] = char(sum & 0xFF);
        carry = sum >> 8;
      }
    }
  }
  output.resize(keyLength);
  return output;
}

Result<std::string, PKCS12Error> PKCS12Builder::build(std::string_view certDER, std::string_view privateKeyDER,
                                                      std::string_view password, std::uint32_t iterations) {
  if (iterations == 0) return fail(PKCS12Error{"iteration count"});
  try {
    // The same attribute string goes into both bags, which lets an importer pair the certificate
    // with its key. A fresh value is drawn for each build.
    std::string localKeyID = randomBytes(kLocalKeyIDSize);
    std::string attributes =
        set(kSet, {set(kSequence, {oid(OID::pkcs9LocalKeyID()), set(kSet, {octets(localKeyID)})})});

    std::string shrouded = shroudPKCS8(privateKeyDER, password, iterations);
    std::string bmp = pkcs12BuilderRequired(bmpPassword(password), "password outside the Basic Multilingual Plane");

    std::string keyBag = set(kSequence, {oid(OID::pkcs8ShroudedKeyBag()), explicit0(shrouded), attributes});
    std::string certBag = set(
        kSequence,
        {oid(OID::certBag()), explicit0(set(kSequence, {oid(OID::x509Certificate()), explicit0(octets(certDER))})),
         attributes});
    std::string authenticatedSafe =
        set(kSequence, {contentInfo(set(kSequence, {certBag})), contentInfo(set(kSequence, {keyBag}))});

    std::string macSalt = randomBytes(kMACSaltSize);
    // Uses the BMPString password with its terminator, not the UTF-8 bytes given to PBKDF2. An
    // importer derives the MAC key the same way, so mixing up the two forms would make
    // verification fail.
    std::string macKey = pkcs12BuilderRequired(pkcs12KDF(bmp, macSalt, iterations, kMACKeyMaterial, kSHA1Size), "MAC key");
    // The MAC covers the bytes inside the OCTET STRING, without the ContentInfo wrapped around
    // them below. Nothing may alter authenticatedSafe after this point.
    std::string mac = pkcs12BuilderRequired(hmacSHA1(macKey, authenticatedSafe), "HMAC-SHA1");

    std::string macData = set(
        kSequence, {set(kSequence, {set(kSequence, {oid(OID::sha1()), null()}), octets(mac)}), octets(macSalt),
                    integer(iterations)});
    return set(kSequence, {integer(3), contentInfo(authenticatedSafe), macData});
  } catch (const BuildFailure& failure) {
    return fail(PKCS12Error{failure.step});
  }
}

}  // namespace halcyte
