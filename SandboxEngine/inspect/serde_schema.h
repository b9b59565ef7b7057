#pragma once

// The schema language in which the params of MCP requests and notifications
// are written, the JSON value tree a schema is applied to, and the checker
// that walks both together. A check accepts (no text) or returns one text
// naming the first problem and the path to it; those texts become refusal
// reasons, so their wording is part of the interface.
//
// Schemas are immutable values shared by reference (`Serde`); `lazy` lets a
// schema refer to itself or to one built later. Everything here is pure and
// may run on any thread.
//
// The checker recurses once per nesting level of the value (and of `lazy`
// schemas, which each consume a level of the value), so callers bound the
// nesting of what they hand it (the MCP body reader does).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyte::vizarovav {

// A JSON value as the checker sees it: booleans apart from numbers, and
// unsigned, negative and floating-point numbers apart from one another.
struct SerdeJSON {
  enum class Kind { boolean, posInt, negInt, floating, string, array, object, null };
  using Pair = std::pair<std::string, SerdeJSON>;

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t posInt = 0;
  std::int64_t negInt = 0;  // always negative
  double floating = 0;
  std::string string;
  std::vector<SerdeJSON> elements;
  std::vector<Pair> pairs;  // in the order the parsed object enumerates its members

  SerdeJSON() = default;
  explicit SerdeJSON(const nlohmann::json& value);
  // `value` must be a parsed object.
  static SerdeJSON object(const nlohmann::json& value);

  // Same kind and equal payloads; floats as doubles (NaN equals nothing),
  // strings when canonically equivalent, objects pair by pair in order.
  bool operator==(const SerdeJSON& other) const;
};

struct SerdeType;
struct SerdeStruct;
using Serde = std::shared_ptr<const SerdeType>;

struct SerdeField {
  std::string key;
  Serde type;
  bool hasDefault = false;  // the member may be left out
};

struct SerdeStruct {
  std::string name;  // used in error texts
  std::vector<SerdeField> fields;
};

struct SerdeVariant {
  std::string name;  // the tag value that selects it
  std::vector<SerdeField> fields;
};

struct SerdeType {
  enum class Kind {
    option, vec, map, unitEnum, structure, untagged, internallyTagged, metaObject, lazy,
    string, boolean, u32, u64, i64, f64, any, extensionMap, primitiveSchema,
  };
  Kind kind = Kind::any;
  Serde inner;                              // option, vec, map (member value), metaObject
  std::string name;                         // unitEnum, untagged, internallyTagged
  std::vector<std::string> variantNames;    // unitEnum
  std::shared_ptr<const SerdeStruct> structure;
  std::vector<Serde> alternatives;          // untagged, tried in order
  std::string tag;                          // internallyTagged: the member that selects the variant
  std::vector<SerdeVariant> variants;       // internallyTagged
  const Serde& (*lazy)() = nullptr;         // returns the same schema on every call
};

// Builders of schema values.
namespace serde {
Serde option(Serde inner);
Serde vec(Serde element);
Serde map(Serde value);
Serde unitEnum(std::string name, std::vector<std::string> variants);
Serde structure(std::string name, std::vector<SerdeField> fields);
Serde untagged(std::string name, std::vector<Serde> alternatives);
Serde internallyTagged(std::string name, std::string tag, std::vector<SerdeVariant> variants);
Serde metaObject(Serde inner);
Serde lazy(const Serde& (*schema)());
// The shared schemas without payload.
const Serde& string();
const Serde& boolean();
const Serde& u32();
const Serde& u64();
const Serde& i64();
const Serde& f64();
const Serde& any();
const Serde& extensionMap();
const Serde& primitiveSchema();
}  // namespace serde

namespace SerdeDecoder {

// Where a step of a check stands; changes only how numeric tags and unit
// variants with an empty-object payload are read.
enum class Context { direct, untaggedAlternative, taggedContent };

using Pairs = std::vector<SerdeJSON::Pair>;

std::optional<std::string> decode(const SerdeType& type, const SerdeJSON& value, Context context);
std::optional<std::string> decodeStructMap(const std::string& name, const std::vector<SerdeField>& fields,
                                           const Pairs& pairs, Context context);
std::optional<std::string> decodeStructSeq(const std::string& name, const std::vector<SerdeField>& fields,
                                           const std::vector<SerdeJSON>& elements, Context context);
std::optional<std::string> decodeInternallyTagged(const std::string& name, const std::string& tag,
                                                  const std::vector<SerdeVariant>& variants, const SerdeJSON& value,
                                                  Context context);
// True for an option schema, also behind any number of lazy ones.
bool isOption(const SerdeType& type);
// "invalid type: {kind}, expected {expected}".
std::string invalid(const SerdeJSON& value, std::string_view expected);
// The key rule of `_meta` members and extension identifiers.
bool validateMetaKey(std::string_view key);

}  // namespace SerdeDecoder

// Equality of texts as Unicode strings: canonically equivalent texts are equal.
bool sameText(std::string_view a, std::string_view b);

}  // namespace halcyte::vizarovav
