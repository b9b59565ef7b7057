/*
 * Turns a typed code into a shared AES key by SRP-6a and then seals and opens texts with that key.
 * The constructor fixes the identity and the key pair, initialMessage() announces them,
 * processMessage1() derives the key and the proof expected from the server, and processMessage3()
 * checks that proof. The envelope and SMSG methods need only the key, so they work from message 1
 * on, even before message 3 is accepted; keeping that order is up to the caller. The text mode
 * must not change during a session, because the TID's text is hashed into the key.
 */
#include "BrowserBridges/credentials/srp_client.h"

#include <openssl/crypto.h>

#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"
#include "Platform/crypto/aes128_gcm.h"
#include "Platform/crypto/fallible_random.h"
#include "Platform/crypto/sha256.h"

namespace halcyte {
namespace {

// The 3072-bit prime of RFC 5054, Appendix A.
constexpr const char* kGroupPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kIVBytes = 16;
// An SMSG is one object of strings: a level, and a few spare.
constexpr int kMaxSMSGNesting = 4;

std::string digestBytes(const SHA256Digest& digest) { return std::string(digest.begin(), digest.end()); }

// The hex text in m0 and the TID carry a prefix; every other field does not.
std::string withPrefix(bool base64, std::string text) { return base64 ? text : "0x" + text; }

// Only hex text carries the prefix: Base64 text that begins "0x" is read as
// it stands.
std::string stripPrefix(bool base64, std::string_view text) {
  if (!base64 && text.starts_with("0x")) text.remove_prefix(2);
  return std::string(text);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// reset() alone would release the memory with the secret still in it. OPENSSL_cleanse is used
// because a plain memset before a release may be optimised away.
void wipe(std::optional<std::string>& secret) {
  if (secret) OPENSSL_cleanse(secret->data(), secret->size());
  secret.reset();
}

}  // namespace

// Built on first use, so it does not depend on the order of static initialisation. The result is
// dereferenced unchecked because the digits are a constant.
const BigUnsigned& SRPClient::N() {
  static const BigUnsigned value = *BigUnsigned::fromHex(kGroupPrimeHex);
  return value;
}

const BigUnsigned& SRPClient::g() {
  static const BigUnsigned value(5);
  return value;
}

// A_ is computed from the member a_, not from the parameter, which has been moved from by then.
// This relies on a_ being declared before A_.
SRPClient::SRPClient(std::string identity, BigUnsigned a)
    : identity_(std::move(identity)), a_(std::move(a)), A_(g().modPow(a_, N())) {}

SRPClient::~SRPClient() {
  wipe(encKey_);
  wipe(hamk_);
}

std::optional<SRPClient> SRPClient::create() {
  auto identity = randomBytesIfAvailable(kIdentityBytes);
  auto secret = randomBytesIfAvailable(kPrivateBytes);
  if (!identity || !secret) return std::nullopt;
  // The number now holds the exponent, so the byte string it came from is overwritten before it is
  // released.
  BigUnsigned a = BigUnsigned::fromBytes(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  return SRPClient(std::move(*identity), std::move(a));
}

SRPClient SRPClient::withSecrets(std::string identity, std::string privateExponent) {
  return SRPClient(std::move(identity), BigUnsigned::fromBytes(privateExponent));
}

std::string SRPClient::H(std::string_view bytes) { return digestBytes(sha256(bytes)); }

std::string SRPClient::textForm(std::string_view bytes) const {
  return shouldUseBase64 ? base64Encode(bytes) : hexEncode(bytes);
}

// Bad text is caught further on: empty bytes read as B = 0 are refused in processMessage1(), an
// empty proof has the wrong length, and an empty envelope is too short.
std::string SRPClient::decodeText(std::string_view text) const {
  if (shouldUseBase64) return base64Decode(text).value_or(std::string());
  return decodeHexLenient(text);
}

std::string SRPClient::decodeHexLenient(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  std::string digits(text);
  // Padding comes before the digits are checked, so it decides the pairs: "1zz" becomes "01zz",
  // which gives the single byte 01.
  if (digits.size() % 2 == 1) digits.insert(digits.begin(), '0');
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    int high = hexValue(digits[i]), low = hexValue(digits[i + 1]);
    if (high < 0 || low < 0) continue;
    out.push_back(char(high * 16 + low));
  }
  return out;
}

// This text is both sent and hashed as the SRP identity, prefix included. The same 16 bytes
// therefore lead to different keys in the two modes.
std::string SRPClient::tid() const { return withPrefix(shouldUseBase64, textForm(identity_)); }

std::string SRPClient::initialMessage() const {
  // Members in a fixed order; the values are Base64 or hex text, which needs
  // no escaping.
  std::string text = "{\"TID\":\"" + tid() + "\",\"MSG\":0,\"A\":\"" +
                     withPrefix(shouldUseBase64, textForm(A_.bytes())) + "\",\"VER\":\"1.0\",\"PROTO\":[0,1]}";
  return base64Encode(text);
}

Result<std::string, SRPError> SRPClient::processMessage1(const nlohmann::json& message) {
  auto s = message.find("s");
  auto B = message.find("B");
  // find() on a JSON value that is not an object returns end(), so the lookups above are harmless
  // before this check.
  if (!message.is_object() || s == message.end() || B == message.end() || !s->is_string() || !B->is_string())
    return fail(SRPError::invalidMessage("Missing s or B in message 1"));
  // Without an integer PROTO the version set earlier stays in force.
  if (auto proto = message.find("PROTO"); proto != message.end() && proto->is_number_integer())
    protocolVersion = proto->get<int>();
  if (!pin) return fail(SRPError::invalidMessage("PIN not set"));

  std::string salt = decodeText(stripPrefix(shouldUseBase64, s->get_ref<const std::string&>()));
  BigUnsigned serverPublic =
      BigUnsigned::fromBytes(decodeText(stripPrefix(shouldUseBase64, B->get_ref<const std::string&>())));
  // Covers N and its multiples, and also a B that is empty or did not decode, since that reads as
  // 0.
  if ((serverPublic % N()).isZero()) return fail(SRPError::invalidMessage("B mod N == 0"));

  const std::string I = tid();
  // The typed code enters the exchange only here. x = H(salt ‖ H(TID ":" code)), and the verifier
  // v = g^x follows from it.
  std::string inner = H(I + ":" + *pin);
  BigUnsigned x = BigUnsigned::fromBytes(H(salt + inner));
  OPENSSL_cleanse(inner.data(), inner.size());
  BigUnsigned v = g().modPow(x, N());
  // Both sides must hash equal lengths, so the numbers are padded to 384 bytes: g = 5 becomes 383
  // zero bytes and 05.
  BigUnsigned k = BigUnsigned::fromBytes(H(pad(N()) + pad(g())));
  BigUnsigned u = BigUnsigned::fromBytes(H(pad(A_) + pad(serverPublic)));
  BigUnsigned kv = (k * v) % N();
  BigUnsigned reduced = serverPublic % N();
  // B − k·v modulo N in unsigned numbers: N is added first when the difference would be negative.
  // With N = 23, B = 4 and k·v = 9, this gives 4 + 23 − 9 = 18, which is −5 modulo 23.
  BigUnsigned base = reduced >= kv ? (reduced - kv) % N() : (reduced + N() - kv) % N();
  // With B = k·v + g^b the base is g^b, so S = g^(b(a + ux)), the value the server reaches from A
  // and v.
  BigUnsigned S = base.modPow(a_ + u * x, N());
  std::string K = H(S.bytes());
  wipe(encKey_);
  // The first 16 of the 32 bytes of K. It is stored before the branches below because the verifier
  // upload already encrypts with it.
  encKey_ = K.substr(0, kAES128KeySize);

  std::string m2;
  if (protocolVersion == 1) {
    std::string hN = H(N().bytes()), hG = H(pad(g()));
    std::string mixed(hN.size(), '\0');
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = char(hN[i] ^ hG[i]);
    // M = H((H(N) xor H(g)) ‖ H(I) ‖ s ‖ A ‖ B ‖ K), with g padded but A and B as plain bytes. It
    // shows the server that this side reached the same K.
    std::string M = H(mixed + H(I) + salt + A_.bytes() + serverPublic.bytes() + K);
    wipe(hamk_);
    // Kept for processMessage3(), which can then check the server's proof without K.
    hamk_ = H(A_.bytes() + M + K);
    m2 = "{\"TID\":\"" + I + "\",\"MSG\":2,\"M\":\"" + textForm(M) + "\"}";
  } else if (protocolVersion == 0) {
    // In hex mode v is turned into hex twice, before and after sealing: a 384-byte v gives 768
    // digits, an envelope of 800 bytes and 1600 digits in the message.
    std::string upload = shouldUseBase64 ? v.bytes() : hexEncode(v.bytes());
    auto V = encrypt(upload);
    if (!V) return fail(V.error());
    m2 = "{\"TID\":\"" + I + "\",\"MSG\":2,\"v\":\"" + textForm(*V) + "\"}";
  } else {
    // encKey_ stays set on this path, so hasSessionKey() does not show that the exchange
    // succeeded.
    OPENSSL_cleanse(K.data(), K.size());
    return fail(SRPError::invalidMessage("Unknown protocol version " + std::to_string(protocolVersion)));
  }
  OPENSSL_cleanse(K.data(), K.size());
  return base64Encode(m2);
}

Result<void, SRPError> SRPClient::processMessage3(const nlohmann::json& message) {
  if (!message.is_object()) return fail(SRPError::authenticationFailed("Missing HAMK in message 3"));
  if (auto code = message.find("ErrCode"); code != message.end() && code->is_number_integer()) {
    auto value = code->get<long long>();
    if (value != 0) return fail(SRPError::authenticationFailed("Server returned error " + std::to_string(value)));
  }
  // Protocol 0 has no server proof; there, a non-zero ErrCode is the only refusal an object can
  // meet.
  if (protocolVersion != 1) return {};
  auto proof = message.find("HAMK");
  if (proof == message.end() || !proof->is_string())
    return fail(SRPError::authenticationFailed("Missing HAMK in message 3"));
  std::string received = decodeText(stripPrefix(shouldUseBase64, proof->get_ref<const std::string&>()));
  // hamk_ is unset until message 1 has run in protocol 1. The lengths are compared first because
  // CRYPTO_memcmp reads the same number of bytes from both; its time does not depend on where they
  // differ.
  if (!hamk_ || received.size() != hamk_->size() || CRYPTO_memcmp(received.data(), hamk_->data(), received.size()) != 0)
    return fail(SRPError::authenticationFailed("HAMK verification failed"));
  return {};
}

Result<std::string, SRPError> SRPClient::encrypt(std::string_view plaintext) const {
  if (!encKey_) return fail(SRPError::noSessionKey());
  // Every envelope needs a fresh IV: repeating one under the same key would break GCM's secrecy
  // and its tags.
  auto iv = randomBytesIfAvailable(kIVBytes);
  if (!iv) return fail(SRPError::invalidMessage("Random generator failed"));
  auto sealed = aes128GCMSeal(*encKey_, *iv, plaintext);
  if (!sealed) return fail(SRPError::invalidMessage("AES-GCM encryption failed"));
  return sealed->ciphertext + sealed->tag + *iv;
}

Result<std::string, SRPError> SRPClient::decrypt(std::string_view envelope) const {
  if (!encKey_) return fail(SRPError::noSessionKey());
  // 32 bytes would be an IV and a tag around nothing, so an empty plaintext is refused and 33
  // bytes is the least accepted.
  if (envelope.size() <= kIVBytes + kTagBytes) return fail(SRPError::invalidMessage("Data too short"));
  std::string_view iv = envelope.substr(0, kIVBytes);
  std::string_view tag = envelope.substr(envelope.size() - kTagBytes);
  std::string_view ciphertext = envelope.substr(kIVBytes, envelope.size() - kIVBytes - kTagBytes);
  // A zero counter field: the peer used a 96-bit nonce.
  bool nonce96 = iv.substr(12) == std::string_view("\0\0\0\0", 4);
  auto plaintext = aes128GCMOpen(*encKey_, nonce96 ? iv.substr(0, 12) : iv, ciphertext, tag);
  if (!plaintext) {
    return fail(SRPError::invalidMessage(nonce96 ? "AES-GCM authentication failed"
                                                 : "AES-GCM tag verification failed"));
  }
  return std::move(*plaintext);
}

Result<std::string, SRPError> SRPClient::createSMSG(std::string_view text) const {
  auto envelope = encrypt(text);
  if (!envelope) return fail(envelope.error());
  // Base64 text holds '/', which stays unescaped.
  return nlohmann::json{{"TID", tid()}, {"SDATA", textForm(*envelope)}}.dump();
}

Result<std::string, SRPError> SRPClient::parseSMSG(std::string_view smsg) const {
  // One flat object of strings; deeper is not one.
  auto object = parseOutsideJSON(smsg, kMaxSMSGNesting);
  if (object.is_discarded()) return fail(SRPError::invalidMessage("SMSG is not JSON"));
  if (!object.is_object() || !object.contains("SDATA")) return fail(SRPError::invalidMessage("Invalid SMSG format"));
  // One member that is not a string refuses the whole object, even a member that is not used. It
  // also makes the get_ref below sure to find a string, where another type would throw.
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return fail(SRPError::invalidMessage("Invalid SMSG format"));
  }
  auto plaintext = decrypt(decodeText(object["SDATA"].get_ref<const std::string&>()));
  if (!plaintext) return fail(plaintext.error());
  if (!isValidUTF8(*plaintext)) return fail(SRPError::invalidMessage("Decrypted data is not valid UTF-8"));
  return std::move(*plaintext);
}

}  // namespace halcyte
