/*
 * Checks signed JSON manifests and opens sealed boxes addressed to an X25519 key. A manifest is
 * first turned into one canonical text, with sorted keys, fixed escapes and ECMAScript number
 * layout, and the Ed25519 signature is checked over those bytes. Signer and verifier must
 * therefore produce the same text byte for byte, and a change to the writers below changes which
 * signatures match. Opening a box is a separate path: key agreement, HKDF, then AES-256-GCM.
 * Failures come back as a ManagedBundleError.
 */
#include "SandboxEngine/managed/managed_bundle_crypto.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "Platform/core/encoding.h"
#include "Platform/crypto/aes.h"
#include "Platform/crypto/key_derivation.h"
#include "SandboxEngine/managed/any_codable.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

using Kind = ManagedBundleError::Kind;

ManagedBundleError cryptoFailure(std::string what) { return {Kind::cryptoFailure, std::move(what)}; }

void writeString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes of multi-byte characters are negative and would pass the test
    // for control characters below without this cast.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;  // every other scalar as its UTF-8 bytes, "/" and U+007F included
        }
    }
  }
  out += '"';
}

// ECMAScript's Number::toString layout over the shortest round-trip digits.
bool writeNumber(std::string& out, double d) {
  // JSON has no text for NaN or the infinities, so the whole value is refused.
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out += '0';  // -0 too
    return true;
  }
  // Whole numbers below 1e16 fit a long long exactly and need no exponent handling; the sign is
  // printed along with them, so -5.0 gives "-5".
  if (std::fabs(d) < 1e16 && std::trunc(d) == d) {
    out += std::to_string(static_cast<long long>(d));
    return true;
  }
  // The sign is written here so that the digits extracted below are those of a positive number.
  if (d < 0) {
    out += '-';
    d = -d;
  }
  // Scientific form of the shortest round-trip text: "d.ddde±x".
  char buffer[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view text(buffer, std::size_t(end - buffer));
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  int k = int(digits.size());
  // For 0.00123 the text is 1.23e-03, so the digits are "123", k is 3 and n is -2.
  int n = exponent + 1;  // position of the decimal point relative to the digits
  // The point falls at or after the last digit, so zeros fill up the number: 1e20 has k = 1 and n
  // = 21 and gets 20 zeros, while 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(std::size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 123.45 has n = 3 and splits into "123" and "45".
    out += digits.substr(0, std::size_t(n));
    out += '.';
    out += digits.substr(std::size_t(n));
  } else if (-6 < n && n <= 0) {
    // Small numbers stay in plain form down to 0.000001, where n is -5; 1e-7 has n = -6 and falls
    // through to the exponent form.
    out += "0.";
    out.append(std::size_t(-n), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the printed exponent is n - 1; 1.25e-7 has n = -6 and
    // prints as "1.25e-7".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return true;
}

// Appends the canonical text of a value, recursing into arrays and objects. After a false return,
// out holds a partial text that must be dropped. The depth limit applies to containers only: a
// scalar may sit at maxDepth, an array or object there is refused.
bool writeValue(std::string& out, const nlohmann::json& value, int depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      // Integers go through double as ECMAScript numbers do, so 1 and 1.0 give the same text, and
      // the unsigned 18446744073709551615 prints as 18446744073709552000.
      return writeNumber(out, double(value.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return writeNumber(out, double(value.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return writeNumber(out, value.get<double>());
    case nlohmann::json::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::array: {
      if (depth >= AnyCodable::maxDepth) return false;
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(out, element, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (depth >= AnyCodable::maxDepth) return false;
      // Sorted by the composed key; the raw key breaks ties between
      // canonically equivalent keys so that the order stays total.
      std::vector<std::pair<std::string, nlohmann::json::const_iterator>> members;
      members.reserve(value.size());
      // The composed key serves for ordering only. The member is later written with its own key,
      // so an "e" followed by a combining accent sorts as the single accented letter but keeps its
      // two code points in the output.
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(unicode::composed(it.key()), it);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;  // UTF-8 byte order is code-point order
        // Raw keys are unique within an object, so this always decides a tie. std::sort is not
        // stable, and without it tied keys could come out in varying order.
        return a.second.key() < b.second.key();
      });
      out += '{';
      bool first = true;
      for (const auto& [composedKey, it] : members) {
        if (!first) out += ',';
        first = false;
        writeString(out, it.key());
        out += ':';
        if (!writeValue(out, it.value(), depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

// Splits at every line end the PEM rule names, dropping empty lines.
std::vector<std::string_view> pemLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  // Stores the piece before a line end unless it is empty, then moves both positions past the line
  // end. For CR LF the cut at LF finds an empty piece, so the pair counts as one break. The pieces
  // are views and live only as long as the input text.
  auto cut = [&](std::size_t end, std::size_t next) {
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = i = next;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      cut(i, i + 1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, i + 2);  // U+0085
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(i, i + 3);  // U+2028, U+2029
    } else {
      ++i;
    }
  }
  // Picks up a last line that has no line end after it.
  cut(text.size(), text.size());
  return lines;
}

}  // namespace

Result<std::string, ManagedBundleError> ManagedBundleCrypto::canonicalize(const nlohmann::json& value) {
  std::string out;
  // The partial text is discarded, so callers get either a complete canonical text or an error.
  if (!writeValue(out, value, 0)) return fail(cryptoFailure("value has no canonical text"));
  return out;
}

Result<Ed25519PublicKey, ManagedBundleError> ManagedBundleCrypto::ed25519PublicKey(std::string_view pem) {
  std::string body;
  for (auto line : pemLines(pem)) {
    // Drops the BEGIN and END lines, leaving only the base64 body.
    if (line.substr(0, 5) == "-----") continue;
    body += line;
  }
  auto der = base64Decode(body);
  if (!der || der->size() != signingKeyInfoSize) return fail(ManagedBundleError{Kind::invalidPublicKey, ""});
  // The raw key is the tail of the decoded structure; the exact size check above keeps this offset
  // in range.
  auto key = Ed25519PublicKey::fromRaw(std::string_view(*der).substr(signingKeyInfoSize - Ed25519PublicKey::kSize));
  if (!key) return fail(cryptoFailure("Ed25519 public key refused"));
  return *key;
}

Result<bool, ManagedBundleError> ManagedBundleCrypto::verify(const nlohmann::json& manifest,
                                                             std::string_view signatureB64,
                                                             std::string_view publicKeyPem) {
  // Decoded here only to report a malformed signature ahead of a malformed key; the overload
  // called below decodes it again.
  if (!base64Decode(signatureB64)) return fail(ManagedBundleError{Kind::invalidSignatureEncoding, ""});
  auto key = ed25519PublicKey(publicKeyPem);
  if (!key) return fail(key.error());
  return verify(manifest, signatureB64, *key);
}

Result<bool, ManagedBundleError> ManagedBundleCrypto::verify(const nlohmann::json& manifest,
                                                             std::string_view signatureB64,
                                                             const Ed25519PublicKey& key) {
  auto signature = base64Decode(signatureB64);
  if (!signature) return fail(ManagedBundleError{Kind::invalidSignatureEncoding, ""});
  auto text = canonicalize(manifest);
  if (!text) return fail(text.error());
  // False means that the inputs were well formed but the signature does not match. Callers must
  // test this value as well as the absence of an error.
  return key.verify(*text, *signature);
}

Result<std::string, ManagedBundleError> ManagedBundleCrypto::open(std::string_view sealedBox,
                                                                  const X25519PrivateKey& recipient) {
  // Has to come before the slicing, since substr throws when its start lies past the end.
  if (sealedBox.size() < minimumSealedBoxSize) return fail(ManagedBundleError{Kind::sealedBoxTooShort, ""});
  std::string_view ephemeral = sealedBox.substr(0, ephemeralKeySize);
  std::string_view nonce = sealedBox.substr(ephemeralKeySize, nonceSize);
  std::string_view body = sealedBox.substr(ephemeralKeySize + nonceSize);
  auto shared = recipient.sharedSecret(ephemeral);
  if (!shared) return fail(cryptoFailure("key agreement failed"));
  // The sealing side must join the two public keys in the same order, the ephemeral one first. Any
  // other salt derives a different AES key, and the box then fails authentication.
  std::string salt = std::string(ephemeral) + recipient.publicKey();
  auto key = hkdfSHA256(*shared, salt, sealedBoxContextLabel, kAES256KeySize);
  if (!key) return fail(cryptoFailure("key derivation failed"));
  // GCM checks the tag over the body, so a wrong recipient key, a changed nonce and altered
  // ciphertext all end in the same error.
  auto plaintext = aes256GCMOpen(*key, nonce, body);
  if (!plaintext) return fail(cryptoFailure("authentication failed"));
  return std::move(plaintext).value();
}

}  // namespace halcyte
