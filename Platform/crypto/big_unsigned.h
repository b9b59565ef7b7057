#pragma once

// Arbitrary-precision unsigned integers over OpenSSL's BIGNUM: addition,
// subtraction, multiplication, remainder, comparison, modular
// exponentiation, and conversion from and to big-endian bytes and
// hexadecimal text. Values are immutable; every operation returns a new one.
// A failed allocation inside OpenSSL aborts, as no caller could go on.

#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct bignum_st;

namespace halcyte {

class BigUnsigned {
 public:
  BigUnsigned();  // zero
  explicit BigUnsigned(unsigned long value);
  BigUnsigned(const BigUnsigned& other);
  BigUnsigned& operator=(const BigUnsigned& other);
  BigUnsigned(BigUnsigned&&) noexcept;
  BigUnsigned& operator=(BigUnsigned&&) noexcept;
  ~BigUnsigned();

  // The big-endian number in `bytes` (empty: zero).
  static BigUnsigned fromBytes(std::string_view bytes);
  // Hexadecimal digits of either case, no prefix; absent for any other text
  // (the empty text included).
  static std::optional<BigUnsigned> fromHex(std::string_view digits);

  // Minimal big-endian form: no leading zero bytes; zero gives "".
  std::string bytes() const;
  // Big-endian, left-filled with zero bytes to `width`; a longer value is
  // returned whole.
  std::string paddedBytes(std::size_t width) const;
  std::string hex() const;  // lower case, minimal; zero gives "0"

  bool isZero() const;
  std::size_t bitLength() const;

  BigUnsigned operator+(const BigUnsigned& other) const;
  // Requires *this >= other (unsigned values stay unsigned).
  BigUnsigned operator-(const BigUnsigned& other) const;
  BigUnsigned operator*(const BigUnsigned& other) const;
  // Requires a non-zero divisor.
  BigUnsigned operator%(const BigUnsigned& modulus) const;
  // this^exponent mod modulus; the modulus must not be zero.
  BigUnsigned modPow(const BigUnsigned& exponent, const BigUnsigned& modulus) const;

  std::strong_ordering operator<=>(const BigUnsigned& other) const;
  bool operator==(const BigUnsigned& other) const { return (*this <=> other) == 0; }

 private:
  struct Free {
    void operator()(bignum_st* value) const;
  };
  explicit BigUnsigned(bignum_st* adopted);
  std::unique_ptr<bignum_st, Free> value_;
};

}  // namespace halcyte
