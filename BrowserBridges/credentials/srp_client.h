#pragma once

// One client session with the system password-manager helper: an SRP-6a
// exchange over the 3072-bit group of RFC 5054 (g = 5, SHA-256) whose
// password is the code the user types, a 128-bit AES session key taken from
// it, and AES-GCM envelopes carried as SMSG texts.
//
// Byte strings travel as text in one of two modes: standard Base64, or
// lower-case hexadecimal (with a "0x" prefix on the TID and on A). Inbound
// text that does not decode is not an error of its own: in Base64 mode it
// becomes empty bytes; in hex mode invalid digit pairs are skipped.
//
// Envelopes differ by direction: outgoing C ‖ T ‖ IV with a random 16-byte
// IV; incoming IV ‖ C ‖ T, whose IV is a 96-bit nonce when its last four
// bytes are zero.
//
// Not synchronised: one owner, one call at a time. The private exponent and
// the session key are wiped when the session goes.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "BrowserBridges/credentials/srp_error.h"
#include "Platform/core/result.h"
#include "Platform/crypto/big_unsigned.h"

namespace halcyte {

class SRPClient {
 public:
  static constexpr std::size_t kIdentityBytes = 16;
  static constexpr std::size_t kPrivateBytes = 32;
  static constexpr std::size_t kGroupBytes = 384;  // the byte length of N

  static const BigUnsigned& N();
  static const BigUnsigned& g();

  // A fresh session: random identity and private exponent. None when the
  // system's random generator fails.
  static std::optional<SRPClient> create();
  // A session with the given identity (16 bytes) and private exponent bytes
  // (big-endian), for known-answer tests.
  static SRPClient withSecrets(std::string identity, std::string privateExponent);

  SRPClient(SRPClient&&) noexcept = default;
  SRPClient& operator=(SRPClient&&) noexcept = default;
  ~SRPClient();

  bool shouldUseBase64 = false;
  int protocolVersion = 0;          // 1: proof exchange; 0: verifier upload
  std::optional<std::string> pin;  // the code the user typed

  const std::string& identity() const { return identity_; }
  const BigUnsigned& publicValue() const { return A_; }
  bool hasSessionKey() const { return encKey_.has_value(); }

  // The TID text in the current mode.
  std::string tid() const;

  // The m0 PAKE text: Base64 of the JSON object text.
  std::string initialMessage() const;
  // The helper's message 1 in; the m2 PAKE text out. Sets the session key
  // (also when the protocol step after it fails) and, in protocol 1, the
  // expected server proof.
  Result<std::string, SRPError> processMessage1(const nlohmann::json& message);
  // The helper's message 3: returns normally when the exchange is accepted.
  Result<void, SRPError> processMessage3(const nlohmann::json& message);

  Result<std::string, SRPError> encrypt(std::string_view plaintext) const;
  Result<std::string, SRPError> decrypt(std::string_view envelope) const;

  Result<std::string, SRPError> createSMSG(std::string_view text) const;
  Result<std::string, SRPError> parseSMSG(std::string_view smsg) const;

  // Text forms of byte strings in the current mode (no prefix), and the
  // inbound decoding rules.
  std::string textForm(std::string_view bytes) const;
  std::string decodeText(std::string_view text) const;
  // Lenient hex: a leading "0x" dropped, an odd length given a leading "0",
  // invalid digit pairs skipped.
  static std::string decodeHexLenient(std::string_view text);

  static std::string H(std::string_view bytes);
  static std::string pad(const BigUnsigned& value) { return value.paddedBytes(kGroupBytes); }

 private:
  SRPClient(std::string identity, BigUnsigned a);

  std::string identity_;
  BigUnsigned a_;
  BigUnsigned A_;
  std::optional<std::string> encKey_;  // 16 bytes
  std::optional<std::string> hamk_;
};

}  // namespace halcyte
