/*
 * Converts parsed JSON into a `SerdeJSON` tree, builds the nodes of a schema, and walks the two
 * together to the first mismatch. `decode` switches on the schema's kind and hands compound kinds
 * to helpers, which call `decode` again for nested values. An empty optional means accepted; a
 * text is a failure, and callers put their own path segment in front of it as the recursion
 * unwinds. A `Context` travels down the same calls and decides how leniently tags and unit
 * variants are read. The only state is the set of shared payload-free nodes, each built on first
 * use; `primitiveSchema` picks its real schema from `MCPTypes` while a check runs.
 */
#include "SandboxEngine/inspect/serde_schema.h"

#include <algorithm>
#include <cmath>

#include "SandboxEngine/inspect/mcp_types.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {

namespace {

bool serdeSchemaIsASCII(std::string_view text) {
  // Without the cast, a byte such as 0xC3 would be negative where `char` is signed and would pass
  // as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool sameText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII text is its own composed form, so two different ASCII texts differ.
  if (serdeSchemaIsASCII(a) && serdeSchemaIsASCII(b)) return false;
  // The letter é may arrive as U+00E9 or as `e` followed by U+0301; the bytes differ, so both
  // sides are composed before they are compared.
  return unicode::composed(a) == unicode::composed(b);
}

SerdeJSON::SerdeJSON(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      kind = Kind::null;
      break;
    case T::string:
      kind = Kind::string;
      string = value.get_ref<const std::string&>();
      break;
    case T::boolean:
      kind = Kind::boolean;
      boolean = value.get<bool>();
      break;
    case T::number_float:
      kind = Kind::floating;
      floating = value.get<double>();
      break;
    case T::number_unsigned:
      kind = Kind::posInt;
      posInt = value.get<std::uint64_t>();
      break;
    // A signed number can still hold zero or more, for instance when the JSON value was built in
    // code. Filing it under `posInt` keeps `negInt` strictly negative and lets 5 compare equal
    // however it was stored.
    case T::number_integer: {
      const std::int64_t v = value.get<std::int64_t>();
      if (v < 0) {
        kind = Kind::negInt;
        negInt = v;
      } else {
        kind = Kind::posInt;
        posInt = static_cast<std::uint64_t>(v);
      }
      break;
    }
    case T::array:
      kind = Kind::array;
      elements.reserve(value.size());
      // Children are converted by this same constructor, so building the tree already recurses
      // once per nesting level, before any check runs.
      for (const auto& element : value) elements.emplace_back(element);
      break;
    case T::object:
      kind = Kind::object;
      pairs.reserve(value.size());
      for (const auto& [key, member] : value.items()) pairs.emplace_back(key, SerdeJSON(member));
      break;
    // JSON text never yields these kinds inside a value, but a parse that fails without throwing
    // returns a discarded one. It becomes a string node, which a struct schema then refuses.
    case T::binary:
    case T::discarded:
      kind = Kind::string;
      string = value.dump();
      break;
  }
}

// The precondition is not tested here: any other JSON value simply yields a node of its own kind.
SerdeJSON SerdeJSON::object(const nlohmann::json& value) { return SerdeJSON(value); }

bool SerdeJSON::operator==(const SerdeJSON& other) const {
  // Numbers are not converted between kinds, so `1` (posInt) and `1.0` (floating) are unequal.
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::boolean: return boolean == other.boolean;
    case Kind::posInt: return posInt == other.posInt;
    case Kind::negInt: return negInt == other.negInt;
    case Kind::floating: return floating == other.floating;
    case Kind::string: return sameText(string, other.string);
    case Kind::array: return elements == other.elements;
    case Kind::object:
      // The sizes must be compared first, because this form of `std::equal` reads as many pairs
      // from `other` as this side has.
      return pairs.size() == other.pairs.size() &&
             std::equal(pairs.begin(), pairs.end(), other.pairs.begin(),
                        [](const Pair& a, const Pair& b) { return sameText(a.first, b.first) && a.second == b.second; });
    case Kind::null: return true;
  }
  return false;
}

namespace serde {
namespace {

// The node can be changed only inside its builder; returning it as `Serde` makes it const for
// everyone who shares it.
Serde make(SerdeType::Kind kind) {
  auto type = std::make_shared<SerdeType>();
  type->kind = kind;
  return type;
}

// `inner` must not be null, since `decode` dereferences it without a test.
Serde wrap(SerdeType::Kind kind, Serde inner) {
  auto type = std::make_shared<SerdeType>();
  type->kind = kind;
  type->inner = std::move(inner);
  return type;
}

}  // namespace

Serde option(Serde inner) { return wrap(SerdeType::Kind::option, std::move(inner)); }
Serde vec(Serde element) { return wrap(SerdeType::Kind::vec, std::move(element)); }
Serde map(Serde value) { return wrap(SerdeType::Kind::map, std::move(value)); }
Serde metaObject(Serde inner) { return wrap(SerdeType::Kind::metaObject, std::move(inner)); }

Serde unitEnum(std::string name, std::vector<std::string> variants) {
  auto type = std::make_shared<SerdeType>();
  type->kind = SerdeType::Kind::unitEnum;
  type->name = std::move(name);
  type->variantNames = std::move(variants);
  return type;
}

// The name goes into the `SerdeStruct`, not into `type->name`, so error texts for this kind have
// to read `structure->name`.
Serde structure(std::string name, std::vector<SerdeField> fields) {
  auto type = std::make_shared<SerdeType>();
  type->kind = SerdeType::Kind::structure;
  type->structure = std::make_shared<const SerdeStruct>(SerdeStruct{std::move(name), std::move(fields)});
  return type;
}

Serde untagged(std::string name, std::vector<Serde> alternatives) {
  auto type = std::make_shared<SerdeType>();
  type->kind = SerdeType::Kind::untagged;
  type->name = std::move(name);
  type->alternatives = std::move(alternatives);
  return type;
}

// The order of `variants` matters: a numeric tag selects a variant by its position in this list.
Serde internallyTagged(std::string name, std::string tag, std::vector<SerdeVariant> variants) {
  auto type = std::make_shared<SerdeType>();
  type->kind = SerdeType::Kind::internallyTagged;
  type->name = std::move(name);
  type->tag = std::move(tag);
  type->variants = std::move(variants);
  return type;
}

// Only the function pointer is stored. Calling `schema` here would re-enter the initialisation of
// a static that is still being built when a schema refers to itself.
Serde lazy(const Serde& (*schema)()) {
  auto type = std::make_shared<SerdeType>();
  type->kind = SerdeType::Kind::lazy;
  type->lazy = schema;
  return type;
}

// Each expansion defines a function around a local static, which C++ initialises once even when
// threads race, so callers share one node per primitive.
#define HALCYTE_SERDE_PRIMITIVE(fn, kind_)                  \
  const Serde& fn() {                                       \
    static const Serde type = make(SerdeType::Kind::kind_); \
    return type;                                            \
  }
HALCYTE_SERDE_PRIMITIVE(string, string)
HALCYTE_SERDE_PRIMITIVE(boolean, boolean)
HALCYTE_SERDE_PRIMITIVE(u32, u32)
HALCYTE_SERDE_PRIMITIVE(u64, u64)
HALCYTE_SERDE_PRIMITIVE(i64, i64)
HALCYTE_SERDE_PRIMITIVE(f64, f64)
HALCYTE_SERDE_PRIMITIVE(any, any)
HALCYTE_SERDE_PRIMITIVE(extensionMap, extensionMap)
HALCYTE_SERDE_PRIMITIVE(primitiveSchema, primitiveSchema)
#undef HALCYTE_SERDE_PRIMITIVE

}  // namespace serde

namespace SerdeDecoder {
namespace {

using Kind = SerdeJSON::Kind;
using CheckResult = std::optional<std::string>;

// Paths grow from the inside out. A null third element of a string list under `tags` first gives
// `[2]: invalid type: null, expected a string`, then `tags: [2]: ...`.
std::string prefixed(std::string prefix, const std::string& inner) { return prefix + inner; }

// Call this only for the two integer kinds; any other kind would print the unused `posInt`.
std::string integerText(const SerdeJSON& value) {
  return value.kind == Kind::negInt ? std::to_string(value.negInt) : std::to_string(value.posInt);
}

// Keys match by canonical equivalence, and the first match in enumeration order wins. The pointer
// is valid only while `pairs` stays unchanged.
const SerdeJSON::Pair* findPair(const Pairs& pairs, std::string_view key) {
  for (const auto& pair : pairs) {
    if (sameText(pair.first, key)) return &pair;
  }
  return nullptr;
}

bool isVariantName(const std::vector<std::string>& names, std::string_view candidate) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return sameText(n, candidate); });
}

// A unit variant may be written as a string, `"debug"`, or as a map with that single key and a
// null payload, `{"debug": null}`.
CheckResult decodeUnitEnum(const SerdeType& type, const SerdeJSON& value, Context context) {
  if (value.kind == Kind::string) {
    if (isVariantName(type.variantNames, value.string)) return std::nullopt;
    return "unknown variant `" + value.string + "` of " + type.name;
  }
  if (value.kind != Kind::object) return invalid(value, "string or map (" + type.name + ")");
  if (value.pairs.size() != 1) return "invalid value: map, expected map with a single key (" + type.name + ")";
  const auto& [key, payload] = value.pairs.front();
  if (!isVariantName(type.variantNames, key)) return "unknown variant `" + key + "` of " + type.name;
  if (payload.kind == Kind::null) return std::nullopt;
  // Inside the content of a tagged variant, `{"debug": {}}` is accepted as well; elsewhere the
  // empty object is refused like any other payload.
  if (context == Context::taggedContent && payload.kind == Kind::object && payload.pairs.empty()) return std::nullopt;
  return invalid(payload, "unit variant payload (null)");
}

// Members whose key breaks the key rule are dropped before the inner schema sees the object, so a
// malformed key causes no refusal by itself. The context restarts at `direct`, so numeric tags are
// not accepted directly under `_meta`, whatever surrounds it.
CheckResult decodeMetaObject(const SerdeType& type, const SerdeJSON& value) {
  if (value.kind == Kind::null) return std::nullopt;
  if (value.kind != Kind::object) return "_meta must be a JSON object";
  SerdeJSON kept;
  kept.kind = Kind::object;
  for (const auto& pair : value.pairs) {
    if (validateMetaKey(pair.first)) kept.pairs.push_back(pair);
  }
  if (auto failure = decode(*type.inner, kept, Context::direct)) return prefixed("_meta: ", *failure);
  return std::nullopt;
}

CheckResult decodeExtensionMap(const SerdeJSON& value) {
  if (value.kind == Kind::null) return std::nullopt;
  if (value.kind != Kind::object) return invalid(value, "a map");
  for (const auto& [key, settings] : value.pairs) {
    // `validateMetaKey` accepts a bare name, so the required prefix needs its own test: `tool`
    // stops here, while `/tool` contains a slash and is refused by the next line as malformed.
    if (key.find('/') == std::string::npos) return "extension identifier \"" + key + "\" requires a prefix";
    if (!validateMetaKey(key)) return "extension identifier \"" + key + "\" is malformed";
    if (settings.kind != Kind::object) return "extension \"" + key + "\" settings must be a JSON object";
  }
  return std::nullopt;
}

// Chooses a schema from the value's own `type` member. A value that is not an object, or whose
// `type` is absent, not a string or not listed below, is accepted as it is; a refusal comes only
// from the chosen schema.
CheckResult decodePrimitiveSchema(const SerdeJSON& value) {
  if (value.kind != Kind::object) return std::nullopt;
  const SerdeJSON::Pair* type = nullptr;
  bool hasEnum = false;
  // The loop reads all pairs because `enum` may stand before or after `type`. The mere presence of
  // `enum` counts, and it affects only the type `string`.
  for (const auto& pair : value.pairs) {
    if (!type && sameText(pair.first, "type")) type = &pair;
    if (sameText(pair.first, "enum")) hasEnum = true;
  }
  if (!type || type->second.kind != Kind::string) return std::nullopt;
  const std::string& name = type->second.string;
  const Serde* chosen = nullptr;
  if (sameText(name, "string")) {
    chosen = hasEnum ? &MCPTypes::singleSelectEnumSchema() : &MCPTypes::stringSchema();
  } else if (sameText(name, "integer")) {
    chosen = &MCPTypes::integerSchema();
  } else if (sameText(name, "number")) {
    chosen = &MCPTypes::numberSchema();
  } else if (sameText(name, "boolean")) {
    chosen = &MCPTypes::booleanSchema();
  } else if (sameText(name, "array")) {
    chosen = &MCPTypes::multiSelectEnumSchema();
  } else {
    return std::nullopt;
  }
  // `chosen` points at a shared pointer, hence the double dereference. It stays valid because the
  // `MCPTypes` functions return references to lasting values.
  return decode(**chosen, value, Context::direct);
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool serdeSchemaIsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isLetter(c) || serdeSchemaIsDigit(c); }

// One dot-separated part of a prefix: `a-1` passes, `1a` and `a-` do not. The empty test must come
// first, since `front` and `back` need at least one character.
bool validPrefixLabel(std::string_view label) {
  if (label.empty() || !isLetter(label.front()) || !isAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](unsigned char c) { return isAlnum(c) || c == '-'; });
}

// `name` must not be empty; `validateMetaKey` returns before calling this with an empty one.
// Unlike a prefix label, a name may start with a digit and contain dots and underscores.
bool validName(std::string_view name) {
  if (!isAlnum(name.front()) || !isAlnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

std::string invalid(const SerdeJSON& value, std::string_view expected) {
  const char* found = "null";
  switch (value.kind) {
    case Kind::boolean: found = "boolean"; break;
    case Kind::posInt:
    case Kind::negInt: found = "integer"; break;
    case Kind::floating: found = "floating point"; break;
    case Kind::string: found = "string"; break;
    case Kind::array: found = "sequence"; break;
    case Kind::object: found = "map"; break;
    case Kind::null: found = "null"; break;
  }
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

bool isOption(const SerdeType& type) {
  const SerdeType* t = &type;
  while (t->kind == SerdeType::Kind::lazy) t = t->lazy().get();
  return t->kind == SerdeType::Kind::option;
}

// Splits at the first slash into an optional prefix and a name. The empty key and an empty name
// after a valid prefix (`a/`) pass; `/x` fails. In `a/b/c` the name is `b/c`, which fails because
// a name cannot contain a slash.
bool validateMetaKey(std::string_view key) {
  if (key.empty()) return true;
  const size_t slash = key.find('/');
  if (slash == 0) return false;
  if (slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    size_t start = 0;
    // For `example.com/tool` the slash is at 11 and the first dot at 7, so `example` is tested,
    // `start` becomes 8, and `com` is tested as the last label. Doubled or trailing dots leave an
    // empty label, which is refused.
    while (true) {
      const size_t dot = prefix.find('.', start);
      if (!validPrefixLabel(prefix.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
        return false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (name.empty()) return true;
  return validName(name);
}

// Walks the schema's fields, not the value's members. Unknown members are therefore ignored, and
// the first problem reported follows field order rather than the order in the JSON.
std::optional<std::string> decodeStructMap(const std::string& name, const std::vector<SerdeField>& fields,
                                           const Pairs& pairs, Context context) {
  for (const SerdeField& field : fields) {
    const SerdeJSON::Pair* pair = findPair(pairs, field.key);
    if (!pair) {
      // This covers only an absent member. A member present as null is still decoded, so a field
      // that merely has a default refuses it unless its type takes null.
      if (field.hasDefault || isOption(*field.type)) continue;
      return "missing field `" + field.key + "` in " + name;
    }
    if (auto failure = decode(*field.type, pair->second, context)) return prefixed(field.key + ": ", *failure);
  }
  return std::nullopt;
}

// Reads a struct written as an array, matching elements to fields by position, so reordering a
// schema's fields changes which arrays it accepts.
std::optional<std::string> decodeStructSeq(const std::string& name, const std::vector<SerdeField>& fields,
                                           const std::vector<SerdeJSON>& elements, Context context) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const SerdeField& field = fields[i];
    if (i < elements.size()) {
      if (auto failure = decode(*field.type, elements[i], context)) {
        return prefixed("[" + std::to_string(i) + "] " + field.key + ": ", *failure);
      }
    } else if (!field.hasDefault) {
      return "invalid length " + std::to_string(i) + ", expected " + name + " with " + std::to_string(fields.size()) +
             " elements";
    }
  }
  if (elements.size() > fields.size()) {
    return "invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array (" + name + ")";
  }
  return std::nullopt;
}

std::optional<std::string> decodeInternallyTagged(const std::string& name, const std::string& tag,
                                                  const std::vector<SerdeVariant>& variants, const SerdeJSON& value,
                                                  Context context) {
  // Picks the variant a tag value names, or says why it names none.
  auto resolve = [&](const SerdeJSON& tagValue, const SerdeVariant*& chosen) -> CheckResult {
    if (tagValue.kind == Kind::string) {
      for (const auto& variant : variants) {
        if (sameText(variant.name, tagValue.string)) {
          chosen = &variant;
          return std::nullopt;
        }
      }
      return "unknown variant `" + tagValue.string + "` of " + name;
    }
    // A position may stand for the name only below an untagged alternative or in tagged content.
    // With three variants, 2 picks the last and 3 is reported as out of range; in a direct context
    // any number is an invalid type.
    if (tagValue.kind == Kind::posInt && context != Context::direct) {
      if (tagValue.posInt < variants.size()) {
        chosen = &variants[tagValue.posInt];
        return std::nullopt;
      }
      return "invalid value: integer `" + std::to_string(tagValue.posInt) + "`, expected variant index 0 <= i < " +
             std::to_string(variants.size());
    }
    return invalid(tagValue, "variant identifier");
  };
  const SerdeVariant* variant = nullptr;
  if (value.kind == Kind::object) {
    const SerdeJSON::Pair* tagPair = findPair(value.pairs, tag);
    if (!tagPair) return "missing field `" + tag + "` in " + name;
    // `variant` is set exactly when `resolve` reports no failure, so the early return guards the
    // dereferences below.
    if (auto failure = resolve(tagPair->second, variant)) return failure;
    Pairs rest;
    rest.reserve(value.pairs.size() - 1);
    // Each member equivalent to the tag is removed, so a variant's fields cannot be satisfied by
    // the tag itself.
    for (const auto& pair : value.pairs) {
      if (!sameText(pair.first, tag)) rest.push_back(pair);
    }
    return decodeStructMap(name + "::" + variant->name, variant->fields, rest, Context::taggedContent);
  }
  if (value.kind == Kind::array) {
    if (value.elements.empty()) return "missing field `" + tag + "` in " + name;
    if (auto failure = resolve(value.elements.front(), variant)) return failure;
    // The tag takes the first place, so positions in error texts count from the element after it:
    // a fault in the array's second element is reported as `[0]`.
    const std::vector<SerdeJSON> rest(value.elements.begin() + 1, value.elements.end());
    return decodeStructSeq(name + "::" + variant->name, variant->fields, rest, Context::taggedContent);
  }
  return invalid(value, "internally tagged enum " + name);
}

std::optional<std::string> decode(const SerdeType& type, const SerdeJSON& value, Context context) {
  using S = SerdeType::Kind;
  switch (type.kind) {
    case S::option:
      if (value.kind == Kind::null) return std::nullopt;
      return decode(*type.inner, value, context);
    case S::vec:
      if (value.kind != Kind::array) return invalid(value, "a sequence");
      for (size_t i = 0; i < value.elements.size(); ++i) {
        if (auto failure = decode(*type.inner, value.elements[i], context)) {
          return prefixed("[" + std::to_string(i) + "]: ", *failure);
        }
      }
      return std::nullopt;
    case S::map:
      if (value.kind != Kind::object) return invalid(value, "a map");
      for (const auto& [key, member] : value.pairs) {
        if (auto failure = decode(*type.inner, member, context)) return prefixed(key + ": ", *failure);
      }
      return std::nullopt;
    case S::unitEnum: return decodeUnitEnum(type, value, context);
    case S::structure:
      if (value.kind == Kind::object) {
        return decodeStructMap(type.structure->name, type.structure->fields, value.pairs, context);
      }
      if (value.kind == Kind::array) {
        return decodeStructSeq(type.structure->name, type.structure->fields, value.elements, context);
      }
      return invalid(value, "struct " + type.structure->name);
    case S::untagged:
      // One accepting alternative is enough. The failures of the others are discarded, which is
      // why the final text names only the enum and not a path.
      for (const Serde& alternative : type.alternatives) {
        if (!decode(*alternative, value, Context::untaggedAlternative)) return std::nullopt;
      }
      return "data did not match any variant of untagged enum " + type.name;
    case S::internallyTagged: return decodeInternallyTagged(type.name, type.tag, type.variants, value, context);
    case S::metaObject: return decodeMetaObject(type, value);
    // The same value is passed on, so a schema that refers to itself must go through a node that
    // descends into the value, or the recursion would not end.
    case S::lazy: return decode(*type.lazy(), value, context);
    case S::string:
      if (value.kind == Kind::string) return std::nullopt;
      return invalid(value, "a string");
    case S::boolean:
      if (value.kind == Kind::boolean) return std::nullopt;
      return invalid(value, "a boolean");
    case S::u32:
      // 4294967295 is the largest value accepted; 4294967296 and negative integers are invalid
      // values, while `1.0` is an invalid type, as floats are not converted.
      if (value.kind == Kind::posInt && value.posInt <= 0xFFFFFFFFull) return std::nullopt;
      if (value.kind == Kind::posInt || value.kind == Kind::negInt) {
        return "invalid value: integer `" + integerText(value) + "`, expected u32";
      }
      return invalid(value, "u32");
    case S::u64:
      if (value.kind == Kind::posInt) return std::nullopt;
      if (value.kind == Kind::negInt) return "invalid value: integer `" + integerText(value) + "`, expected u64";
      return invalid(value, "u64");
    case S::i64:
      // A negative number was stored as an `int64_t` already, so only the positive side needs a
      // bound.
      if (value.kind == Kind::negInt) return std::nullopt;
      if (value.kind == Kind::posInt) {
        if (value.posInt <= static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return "invalid value: integer `" + integerText(value) + "`, expected i64";
      }
      return invalid(value, "i64");
    case S::f64:
      if (value.kind == Kind::posInt || value.kind == Kind::negInt || value.kind == Kind::floating) return std::nullopt;
      return invalid(value, "f64");
    case S::any: return std::nullopt;
    case S::extensionMap: return decodeExtensionMap(value);
    case S::primitiveSchema: return decodePrimitiveSchema(value);
  }
  return std::nullopt;
}

}  // namespace SerdeDecoder
}  // namespace halcyte::vizarovav
