/*
 * Wraps OpenSSL big numbers in a value type in which each object owns its own BIGNUM. Constructors
 * funnel through the adopting one, which aborts on null, so a newly built value always holds a
 * number. Arithmetic writes into a fresh result and passes OpenSSL's status to a check that aborts
 * on failure, which is why these operators have no error return. Only parsing hexadecimal text
 * reports bad input to the caller.
 */
#include "Platform/crypto/big_unsigned.h"

#include <openssl/bn.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace halcyte {
namespace {

[[noreturn]] void outOfMemory() {
  std::fputs("[Crypto] big-integer arithmetic failed\n", stderr);
  std::abort();
}

BIGNUM* checked(BIGNUM* value) {
  if (!value) outOfMemory();
  return value;
}

// For calls that return 1 on success. Any other status ends the process, so broken preconditions
// that OpenSSL reports end here too, not just failed allocations.
void check(int status) {
  if (status != 1) outOfMemory();
}

struct ContextFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};

std::unique_ptr<BN_CTX, ContextFree> newContext() {
  BN_CTX* context = BN_CTX_new();
  if (!context) outOfMemory();
  return std::unique_ptr<BN_CTX, ContextFree>(context);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Zeroes the digits before releasing them, so secret values do not linger in freed memory.
void BigUnsigned::Free::operator()(bignum_st* value) const { BN_clear_free(value); }

// Takes ownership of `adopted`; the caller must not free it.
BigUnsigned::BigUnsigned(bignum_st* adopted) : value_(checked(adopted)) {}
BigUnsigned::BigUnsigned() : BigUnsigned(BN_new()) {}
BigUnsigned::BigUnsigned(unsigned long value) : BigUnsigned(BN_new()) { check(BN_set_word(value_.get(), value)); }
BigUnsigned::BigUnsigned(const BigUnsigned& other) : BigUnsigned(BN_dup(other.value_.get())) {}
BigUnsigned& BigUnsigned::operator=(const BigUnsigned& other) {
  // The duplicate is made before reset() releases the old number.
  if (this != &other) value_.reset(checked(BN_dup(other.value_.get())));
  return *this;
}
// Leaves `other` holding null: afterwards it may only be assigned to or destroyed.
BigUnsigned::BigUnsigned(BigUnsigned&& other) noexcept : value_(std::move(other.value_)) {}
BigUnsigned& BigUnsigned::operator=(BigUnsigned&& other) noexcept {
  value_ = std::move(other.value_);
  return *this;
}
BigUnsigned::~BigUnsigned() = default;

BigUnsigned BigUnsigned::fromBytes(std::string_view bytes) {
  return BigUnsigned(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), nullptr));
}

std::optional<BigUnsigned> BigUnsigned::fromHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  // BN_hex2bn by itself accepts a leading minus and stops quietly at the first character that is
  // no digit, so the whole text is vetted first.
  for (char c : digits) {
    if (!isHexDigit(c)) return std::nullopt;
  }
  std::string text(digits);
  BIGNUM* value = nullptr;
  // Given a null pointer, BN_hex2bn allocates the number and returns how many digits it consumed:
  // 4 for "00ff". A smaller count means failure, and BN_free accepts null if nothing was
  // allocated.
  if (BN_hex2bn(&value, text.c_str()) != int(text.size())) {
    BN_free(value);
    return std::nullopt;
  }
  return BigUnsigned(value);
}

std::string BigUnsigned::bytes() const {
  // Zero has a byte count of 0, which gives the empty string.
  std::string out(std::size_t(BN_num_bytes(value_.get())), '\0');
  BN_bn2bin(value_.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string BigUnsigned::paddedBytes(std::size_t width) const {
  std::string minimal = bytes();
  if (minimal.size() >= width) return minimal;
  // 0x102 at width 4 has two bytes of its own and gets two zero bytes in front.
  return std::string(width - minimal.size(), '\0') + minimal;
}

std::string BigUnsigned::hex() const {
  char* text = BN_bn2hex(value_.get());
  if (!text) outOfMemory();
  std::string out(text);
  // The text belongs to OpenSSL and is released with its own deallocator, after the copy.
  OPENSSL_free(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  }
  // BN_bn2hex writes whole bytes ("0A"); the minimal form drops that zero.
  if (out.size() > 1 && out[0] == '0') out.erase(0, 1);
  return out;
}

bool BigUnsigned::isZero() const { return BN_is_zero(value_.get()); }
std::size_t BigUnsigned::bitLength() const { return std::size_t(BN_num_bits(value_.get())); }

BigUnsigned BigUnsigned::operator+(const BigUnsigned& other) const {
  BigUnsigned out;
  check(BN_add(out.value_.get(), value_.get(), other.value_.get()));
  return out;
}

BigUnsigned BigUnsigned::operator-(const BigUnsigned& other) const {
  // Keeping the order is the caller's duty; the assertion checks it only in builds that compile
  // assertions in.
  assert(*this >= other);
  BigUnsigned out;
  check(BN_sub(out.value_.get(), value_.get(), other.value_.get()));
  return out;
}

BigUnsigned BigUnsigned::operator*(const BigUnsigned& other) const {
  // Scratch space for this call alone, so concurrent calls share nothing.
  auto context = newContext();
  BigUnsigned out;
  check(BN_mul(out.value_.get(), value_.get(), other.value_.get(), context.get()));
  return out;
}

BigUnsigned BigUnsigned::operator%(const BigUnsigned& modulus) const {
  assert(!modulus.isZero());
  auto context = newContext();
  BigUnsigned out;
  check(BN_nnmod(out.value_.get(), value_.get(), modulus.value_.get(), context.get()));
  return out;
}

BigUnsigned BigUnsigned::modPow(const BigUnsigned& exponent, const BigUnsigned& modulus) const {
  assert(!modulus.isZero());
  auto context = newContext();
  BigUnsigned out;
  // Exponents are often secret: the constant-time ladder where OpenSSL has
  // one (odd moduli).
  BigUnsigned power(exponent);
  // The flag goes on the local copy, because `exponent` is const and must stay as it was.
  if (BN_is_odd(modulus.value_.get())) BN_set_flags(power.value_.get(), BN_FLG_CONSTTIME);
  check(BN_mod_exp(out.value_.get(), value_.get(), power.value_.get(), modulus.value_.get(), context.get()));
  return out;
}

std::strong_ordering BigUnsigned::operator<=>(const BigUnsigned& other) const {
  // BN_cmp gives a negative, zero or positive result. The header's equality operator relies on
  // this ordering as well.
  int order = BN_cmp(value_.get(), other.value_.get());
  return order < 0 ? std::strong_ordering::less : order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace halcyte
