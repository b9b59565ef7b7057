#pragma once

// A YAML text read into a tree of nodes with 1-based line marks, over
// libyaml's parser events.
//
// One text gives at most one root node (none for a text without a document);
// a stream of several documents is a failure. Aliases are resolved to the
// anchored node itself (shared, never copied), and an alias may only name a
// node that is already complete, so a tree never has a cycle. Because shared
// nodes would let a small text stand for a huge tree, the size of the tree
// with every alias expanded is capped, as is the nesting depth. A mapping
// that repeats a key (equal text and equal YAML 1.1 type) is a failure of its
// own kind that names the repeated keys.
//
// Readers of policy documents look only at node kinds, scalar styles and
// scalar texts; a scalar's YAML type is there for readers that convert nodes
// into typed values.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"

namespace halcyte {

struct YamlMark {
  std::int64_t line = 0;    // 1-based
  std::int64_t column = 0;  // 1-based
  bool operator==(const YamlMark&) const = default;
};

class YamlNode {
 public:
  enum class Kind { scalar, mapping, sequence };
  enum class Style { plain, singleQuoted, doubleQuoted, literal, folded };

  Kind kind() const { return kind_; }
  bool isScalar() const { return kind_ == Kind::scalar; }
  bool isMapping() const { return kind_ == Kind::mapping; }
  bool isSequence() const { return kind_ == Kind::sequence; }

  // Scalars only: the text and how it was written (plain, quoted or block).
  const std::string& text() const { return text_; }
  Style style() const { return style_; }

  const std::optional<YamlMark>& mark() const { return mark_; }

  // Scalars: the YAML 1.1 type. An explicit tag gives its own (standard tags
  // by their short names, as "int"); an untagged plain scalar resolves by its
  // text (yaml11PlainType); every other scalar is a "str".
  std::string_view type() const;

  // Whether the node occurs more than once in the tree: it, or a collection
  // holding it, is named by an alias. Readers keep what they read of such
  // nodes rather than read them again.
  bool shared() const { return shared_; }

  // Sequences: the elements in order.
  std::size_t size() const { return kind_ == Kind::mapping ? children_.size() / 2 : children_.size(); }
  const YamlNode& item(std::size_t i) const { return *children_[i]; }

  // Mappings: the key and value nodes of pair i, in document order.
  const YamlNode& key(std::size_t i) const { return *children_[2 * i]; }
  const YamlNode& value(std::size_t i) const { return *children_[2 * i + 1]; }

 private:
  friend class YamlComposer;

  Kind kind_ = Kind::scalar;
  Style style_ = Style::plain;
  std::optional<YamlMark> mark_;
  std::string text_;
  // Sequence elements, or mapping keys and values interleaved. The nodes are
  // owned by the document; aliased nodes appear under several parents.
  std::vector<const YamlNode*> children_;
  std::uint64_t expandedSize_ = 1;  // nodes in this subtree with aliases expanded
  bool shared_ = false;
  // Scalars: how the repeated-key test finds the YAML type.
  enum class TypeSource : std::uint8_t { plainText, string, explicitTag };
  TypeSource typeSource_ = TypeSource::plainText;
  std::string tag_;  // explicitTag: the tag's name
};

struct YamlError {
  enum class Kind { duplicateKey, malformed };

  // One key that a mapping repeats: its text, the mark of its first
  // occurrence and the marks of every occurrence (the first included).
  struct RepeatedKey {
    std::string text;
    std::optional<YamlMark> first;
    std::vector<YamlMark> occurrences;
  };

  Kind kind = Kind::malformed;
  std::string description;                // readable, with the line and column
  std::vector<RepeatedKey> repeatedKeys;  // duplicateKey: in order of first occurrence
};

struct YamlLimits {
  // Nodes in the tree with every alias expanded. 4 Mi is about the most nodes
  // that a 4 MiB text could spell out without aliases, so aliases cannot make
  // a document stand for more work than the largest alias-free one.
  std::uint64_t maxExpandedNodes = 4u << 20;
  // Nesting of collections; deeper trees are refused rather than walked.
  std::size_t maxDepth = 256;
};

class YamlDocument {
 public:
  // Reads `text` as UTF-8.
  static Result<YamlDocument, YamlError> load(std::string_view text, const YamlLimits& limits = {});

  // The root node; null when the text holds no document (empty, or only
  // blanks and comments).
  const YamlNode* root() const { return root_; }

  YamlDocument(YamlDocument&&) = default;
  YamlDocument& operator=(YamlDocument&&) = default;

 private:
  friend class YamlComposer;
  YamlDocument() = default;

  std::deque<YamlNode> nodes_;  // stable addresses; children point into it
  const YamlNode* root_ = nullptr;
};

// The YAML 1.1 type of a plain scalar by its text, as the standard implicit
// resolution gives it: "null", "bool", "int", "float", "timestamp", "merge",
// "value" or "str".
std::string_view yaml11PlainType(std::string_view text);

}  // namespace halcyte
