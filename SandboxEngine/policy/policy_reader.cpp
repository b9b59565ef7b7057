/*
 * Turns YAML nodes into checked C++ values for the section readers. A primitive tests the node's
 * shape and either returns a plain value or calls err, which throws, so callers use results
 * without checking them. The larger primitives build on the smaller: mapping on orderedMapping,
 * strings on sequence and string. The caller extends the path with childPath or indexPath before
 * it descends, so that a fault names the exact place. Only warn changes the reader's state; the
 * other methods here are static.
 */
#include "SandboxEngine/policy/policy_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace halcyte::vizarovav {

std::string childPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string result;
  result.reserve(path.size() + 1 + key.size());
  result += path;
  result += '.';
  result += key;
  return result;
}

std::string indexPath(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// Callers depend on this not returning: boolean has no return after its call, and integer carries
// on as if its checks held.
void Reader::err(const YamlNode* node, std::string path, std::string message) {
  std::optional<std::int64_t> line;
  if (node && node->mark()) line = node->mark()->line;
  throw ReaderFault{ParseError{line, std::move(path), std::move(message)}};
}

void Reader::warn(std::string text) {
  // Recorded before the duplicate test, so that a shared endpoint's record also holds a warning
  // whose text was given earlier.
  if (recording_) recording_->push_back(text);
  if (warned_.insert(text).second) warnings_.push_back(std::move(text));
}

// Style matters: a quoted "null" or "" is text, while a key with nothing after it gives an empty
// plain scalar and counts as null.
bool Reader::isNull(const YamlNode& node) {
  if (!node.isScalar() || node.style() != YamlNode::Style::plain) return false;
  const std::string& text = node.text();
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// The pairs hold views and pointers into the node tree, so the tree must outlive them.
Reader::Pairs Reader::orderedMapping(const YamlNode& node, const std::string& path) {
  if (!node.isMapping()) err(&node, path, "expected a mapping");
  Pairs pairs;
  pairs.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    const YamlNode& key = node.key(i);
    if (!key.isScalar()) err(&key, path, "keys must be strings");
    pairs.emplace_back(key.text(), &node.value(i));
  }
  return pairs;
}

Reader::Mapping Reader::mapping(const YamlNode& node, const std::string& path, Keys allowed) {
  Mapping result;
  result.pairs_ = orderedMapping(node, path);
  for (const auto& [key, value] : result.pairs_) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      err(value, childPath(path, key), "unknown field");
    }
  }
  return result;
}

std::int64_t Reader::integer(const YamlNode& node, const std::string& path) {
  if (!node.isScalar() || node.style() != YamlNode::Style::plain) err(&node, path, "expected an integer");
  std::string_view text = node.text();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so a second one, as in "+-5", fails here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    err(&node, path, "expected an integer");
  }
  // Magnitude as unsigned, so that the most negative value reads too.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  // A negative number may go one further: 9223372036854775808 passes with a minus sign and faults
  // without it.
  if (error != std::errc() || end != text.data() + text.size() || magnitude > maxPositive + (negative ? 1 : 0)) {
    err(&node, path, "expected an integer");
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // INT64_MIN is returned directly, because its magnitude does not fit in int64_t and could not be
  // negated after the cast.
  return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

bool Reader::boolean(const YamlNode& node, const std::string& path) {
  if (node.isScalar() && node.style() == YamlNode::Style::plain) {
    std::string text = node.text();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "true") return true;
    if (text == "false") return false;
  }
  err(&node, path, "expected true or false");
}

std::vector<const YamlNode*> Reader::sequence(const YamlNode& node, const std::string& path) {
  if (isNull(node)) return {};
  if (!node.isSequence()) err(&node, path, "expected a list");
  std::vector<const YamlNode*> items;
  items.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) items.push_back(&node.item(i));
  return items;
}

std::string Reader::string(const YamlNode& node, const std::string& path) {
  // Other plain scalars pass as written, so an unquoted 42 reads as the text "42".
  if (!node.isScalar() || isNull(node)) err(&node, path, "expected a string");
  return node.text();
}

std::vector<std::string> Reader::strings(const YamlNode& node, const std::string& path) {
  std::vector<std::string> result;
  auto items = sequence(node, path);
  result.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) result.push_back(string(*items[i], indexPath(path, i)));
  return result;
}

}  // namespace halcyte::vizarovav
