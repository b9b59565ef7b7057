#pragma once

// RFC 4122 UUIDs. Text form is canonical 8-4-4-4-12 upper-case hexadecimal;
// parsing accepts either case.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

class UUID {
 public:
  UUID() = default;  // the nil UUID
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID.
  static UUID random();
  static std::optional<UUID> parse(std::string_view text);

  std::string string() const;  // upper case
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool isNil() const;

  auto operator<=>(const UUID&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace halcyte

template <>
struct std::hash<halcyte::UUID> {
  std::size_t operator()(const halcyte::UUID& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
