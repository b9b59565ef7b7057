#pragma once

// An enumeration with persisted raw values lists its cases in
// EnumCases<E>::table, in the order of allCases<E>() (the pickers' order).

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace halcyte {

template <class E>
struct EnumCases;  // specialised beside each enumeration

template <class E>
concept CaseListed = requires { EnumCases<E>::table; };

template <CaseListed E>
using RawValueOf = typename EnumCases<E>::Raw;

// The persisted raw value of a case.
template <CaseListed E>
constexpr RawValueOf<E> rawValue(E value) {
  for (const auto& [c, raw] : EnumCases<E>::table) {
    if (c == value) return raw;
  }
  return EnumCases<E>::table[0].second;  // unreachable for a valid case
}

// The case whose raw value is exactly `raw` (case-sensitive), or none.
template <CaseListed E>
constexpr std::optional<E> fromRawValue(RawValueOf<E> raw) {
  for (const auto& [c, value] : EnumCases<E>::table) {
    if (value == raw) return c;
  }
  return std::nullopt;
}

template <CaseListed E>
constexpr auto allCases() {
  std::array<E, EnumCases<E>::table.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = EnumCases<E>::table[i].first;
  return cases;
}

}  // namespace halcyte
