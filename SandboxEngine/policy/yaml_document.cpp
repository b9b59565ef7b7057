/*
 * Turns YAML text into a tree of nodes and sorts plain scalars into their YAML 1.1 types. load()
 * hands the text to a YamlComposer, whose run() pulls libyaml events one by one and stops at the
 * first failure. A scalar joins its parent as it is read; a collection waits on open_ and joins
 * its parent at its end event, once its size is known and its keys are checked. The nodes live in
 * the document's deque, while the anchors, the open stack and the node budget go away with the
 * composer. The text matchers at the top serve yaml11PlainType(), which YamlNode::type() calls on
 * demand.
 */
#include "SandboxEngine/policy/yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace halcyte {
namespace {

// --- YAML 1.1 implicit types of plain scalars -------------------------------
// Each matcher follows the regular expression of the YAML 1.1 type repository
// (yaml.org/type), written out by hand.

bool yamlDocumentIsDigit(char c) { return c >= '0' && c <= '9'; }

// A read position in a text. The accept functions step over what they match and stay put
// otherwise, so a matcher can try one form, go back with reset() to a place it noted with pos(),
// and try the next. Matchers finish with atEnd(), since a matching prefix says nothing about the
// whole text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ == text_.size(); }
  bool accept(char c) {
    if (!atEnd() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  template <class Pred>
  std::size_t acceptRun(Pred pred) {
    std::size_t start = pos_;
    while (!atEnd() && pred(text_[pos_])) ++pos_;
    return pos_ - start;
  }
  bool acceptSign() { return accept('+') || accept('-'); }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }
  // Gives NUL at the end, which is neither a digit nor a colon, so callers can compare the result
  // without asking atEnd() first.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// (:[0-5]?[0-9])+ : one or more groups of a colon and a base-60 digit pair.
bool acceptSexagesimalTail(Cursor& in) {
  int groups = 0;
  while (in.peek() == ':') {
    std::size_t start = in.pos();
    in.accept(':');
    char first = in.peek();
    std::size_t digits = in.acceptRun(yamlDocumentIsDigit);
    // A group that does not fit is handed back whole, colon included. 190:20:30 uses up two
    // groups; 1:60 yields none, as a two-digit group may not start above 5. What is left over
    // fails the caller's next test.
    if (digits == 0 || digits > 2 || (digits == 2 && first > '5')) {
      in.reset(start);
      break;
    }
    ++groups;
  }
  return groups > 0;
}

// Picks the form by its prefix after an optional sign: 0b, 0x, a leading 0 for octal, else decimal
// with an optional base-60 tail. A leading 0 never falls through to decimal, so 017 is an int and
// 018, which stops at the 8, is not.
bool isYamlInt(std::string_view text) {
  Cursor in(text);
  in.acceptSign();
  std::size_t body = in.pos();
  if (in.accept('0')) {
    if (in.accept('b')) return in.acceptRun([](char c) { return c == '0' || c == '1' || c == '_'; }) > 0 && in.atEnd();
    if (in.accept('x')) {
      return in.acceptRun([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; }) > 0 &&
             in.atEnd();
    }
    // A bare 0 has no octal digits after it and would fail the count below.
    if (in.atEnd()) return true;
    return in.acceptRun([](char c) { return (c >= '0' && c <= '7') || c == '_'; }) > 0 && in.atEnd();
  }
  in.reset(body);
  // Also refuses a text with nothing after the sign, such as a lone +, because peek() then gives
  // NUL.
  if (in.peek() < '1' || in.peek() > '9') return false;
  in.acceptRun([](char c) { return yamlDocumentIsDigit(c) || c == '_'; });
  if (in.atEnd()) return true;
  return acceptSexagesimalTail(in) && in.atEnd();
}

// Tries infinity, the base-60 form and the decimal form in turn, going back to just after the sign
// in between. NaN is compared whole and takes no sign, while -.Inf passes. Every numeric form
// needs a dot: 190:20:30.15 is a float, 190:20:30 is left to isYamlInt().
bool isYamlFloat(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  Cursor in(text);
  in.acceptSign();
  std::size_t body = in.pos();
  if (in.accept('.')) {
    std::size_t afterDot = in.pos();
    std::string_view rest = text.substr(afterDot);
    if (rest == "inf" || rest == "Inf" || rest == "INF") return true;
  }
  in.reset(body);
  // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  if (yamlDocumentIsDigit(in.peek())) {
    in.acceptRun([](char c) { return yamlDocumentIsDigit(c) || c == '_'; });
    std::size_t afterInt = in.pos();
    if (acceptSexagesimalTail(in) && in.accept('.')) {
      in.acceptRun([](char c) { return yamlDocumentIsDigit(c) || c == '_'; });
      if (in.atEnd()) return true;
    }
    in.reset(afterInt);
  }
  // ([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?
  in.reset(body);
  if (yamlDocumentIsDigit(in.peek())) in.acceptRun([](char c) { return yamlDocumentIsDigit(c) || c == '_'; });
  if (!in.accept('.')) return false;
  // Dots count among the fraction digits, so 1.2.3 passes as a float; underscores do not, unlike
  // in the integer part.
  in.acceptRun([](char c) { return yamlDocumentIsDigit(c) || c == '.'; });
  if (in.atEnd()) return true;
  if (!(in.accept('e') || in.accept('E'))) return false;
  // The exponent must carry a sign: 1.0e+5 is a float, 1.0e5 a string.
  if (!in.acceptSign()) return false;
  return in.acceptRun(yamlDocumentIsDigit) > 0 && in.atEnd();
}

// Takes the whole run of digits before judging its length, so a five-digit year fails instead of
// matching on its first four digits. On failure the cursor is back where it started.
bool acceptDigits(Cursor& in, std::size_t min, std::size_t max) {
  std::size_t start = in.pos();
  std::size_t count = in.acceptRun(yamlDocumentIsDigit);
  if (count < min || count > max) {
    in.reset(start);
    return false;
  }
  return true;
}

// Digits are counted, not checked against the calendar, so 2001-99-99 is a timestamp too.
// One-digit months and days pass only when a time follows: 2001-1-1 is a string, 2001-1-1 1:02:03
// a timestamp.
bool isYamlTimestamp(std::string_view text) {
  Cursor in(text);
  // [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}; the date-only form needs two digits each.
  if (!acceptDigits(in, 4, 4) || !in.accept('-')) return false;
  std::size_t monthStart = in.pos();
  if (!acceptDigits(in, 1, 2)) return false;
  std::size_t monthDigits = in.pos() - monthStart;
  if (!in.accept('-')) return false;
  std::size_t dayStart = in.pos();
  if (!acceptDigits(in, 1, 2)) return false;
  std::size_t dayDigits = in.pos() - dayStart;
  if (in.atEnd()) return monthDigits == 2 && dayDigits == 2;
  // ([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?(([ \t]*)Z|[-+][0-9]{1,2}(:[0-9]{2})?)?
  if (!(in.accept('T') || in.accept('t'))) {
    if (in.acceptRun([](char c) { return c == ' ' || c == '\t'; }) == 0) return false;
  }
  if (!acceptDigits(in, 1, 2) || !in.accept(':') || !acceptDigits(in, 2, 2) || !in.accept(':') ||
      !acceptDigits(in, 2, 2)) {
    return false;
  }
  if (in.accept('.')) in.acceptRun(yamlDocumentIsDigit);
  if (in.atEnd()) return true;
  std::size_t zoneStart = in.pos();
  in.acceptRun([](char c) { return c == ' ' || c == '\t'; });
  if (in.accept('Z')) return in.atEnd();
  // Blanks may stand before a Z but not before a numeric offset, so the cursor returns to them and
  // the sign test fails if there were any.
  in.reset(zoneStart);
  if (!in.acceptSign() || !acceptDigits(in, 1, 2)) return false;
  if (in.accept(':') && !acceptDigits(in, 2, 2)) return false;
  return in.atEnd();
}

// --- composing events into nodes ---------------------------------------------

std::optional<YamlMark> markOf(const yaml_mark_t& mark) {
  // libyaml counts lines and columns from 0.
  return YamlMark{static_cast<std::int64_t>(mark.line) + 1, static_cast<std::int64_t>(mark.column) + 1};
}

std::string describeMark(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

YamlError malformed(std::string description) { return YamlError{YamlError::Kind::malformed, std::move(description), {}}; }

// libyaml delivers a tag such as !!str in its long form, with this prefix in front of the short
// name.
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

}  // namespace

// Fixed words are matched exactly, which is why Null is a null and nULL falls through to str. The
// returned view points at a string literal, so it outlives the text passed in.
std::string_view yaml11PlainType(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return "null";
  static constexpr std::string_view bools[] = {"y",    "Y",    "yes",   "Yes",   "YES",   "n",   "N",  "no",
                                               "No",   "NO",   "true",  "True",  "TRUE",  "false", "False",
                                               "FALSE", "on",  "On",    "ON",    "off",   "Off", "OFF"};
  if (std::find(std::begin(bools), std::end(bools), text) != std::end(bools)) return "bool";
  if (text == "<<") return "merge";
  if (text == "=") return "value";
  if (isYamlInt(text)) return "int";
  if (isYamlFloat(text)) return "float";
  if (isYamlTimestamp(text)) return "timestamp";
  return "str";
}

// Builds the tree from libyaml's event stream without recursion: open
// collections wait on a stack until their end event.
class YamlComposer {
 public:
  // libyaml keeps a pointer to the text, not a copy, and limits_ is a reference, so both arguments
  // must outlive the composer. Setting the encoding keeps libyaml from detecting it from the first
  // bytes.
  YamlComposer(std::string_view text, const YamlLimits& limits) : limits_(limits) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~YamlComposer() { yaml_parser_delete(&parser_); }
  // A copied parser_ would share its buffers with the original, and both destructors would free
  // them.
  YamlComposer(const YamlComposer&) = delete;
  YamlComposer& operator=(const YamlComposer&) = delete;

  // A collection is either open, on the stack with children still arriving, or complete and never
  // given another child. Only complete nodes are handed to parents and aliases. On failure the
  // half-built document is dropped with the local variable.
  Result<YamlDocument, YamlError> run() {
    YamlDocument document;
    int documents = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return fail(parserError());
      // Frees the event on every path out of this iteration.
      struct EventGuard {
        yaml_event_t* event;
        ~EventGuard() { yaml_event_delete(event); }
      } guard{&event};

      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          // Moving the document out takes the deque's storage along, so root_ and the child
          // pointers still point at live nodes.
          return document;
        case YAML_DOCUMENT_START_EVENT:
          // Anchors are valid within one document only; anchors_ needs no clearing because a
          // second document ends the run here.
          if (++documents > 1) {
            return fail(malformed("more than one document in the stream at " + describeMark(event.start_mark)));
          }
          break;
        case YAML_ALIAS_EVENT: {
          std::string anchor(reinterpret_cast<const char*>(event.data.alias.anchor));
          auto found = anchors_.find(anchor);
          if (found == anchors_.end()) {
            return fail(malformed("found undefined alias '" + anchor + "' at " + describeMark(event.start_mark)));
          }
          if (found->second == nullptr) {
            return fail(malformed("alias '" + anchor + "' refers to a node that contains it at " +
                                  describeMark(event.start_mark)));
          }
          // An alias gets no node of its own: a budget error names the alias's place, while the
          // node keeps the mark of its anchor's place.
          if (auto error = attach(document, found->second, event.start_mark)) return fail(std::move(*error));
          markShared(found->second);
          break;
        }
        case YAML_SCALAR_EVENT: {
          YamlNode& node = document.nodes_.emplace_back();
          node.kind_ = YamlNode::Kind::scalar;
          node.mark_ = markOf(event.start_mark);
          node.text_.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
          node.style_ = styleOf(event.data.scalar.style);
          // Reads node.style_, so the style must be set by now; otherwise a quoted 'yes' would
          // look plain and resolve to a bool.
          classifyType(event, node);
          // A scalar is complete at once, so aliases may name it from here on. A name used again
          // replaces the earlier entry, and later aliases mean the newer node.
          if (event.data.scalar.anchor) anchors_[reinterpret_cast<const char*>(event.data.scalar.anchor)] = &node;
          if (auto error = attach(document, &node, event.start_mark)) return fail(std::move(*error));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // open_ has one entry per enclosing collection, so with a limit of 256 the 256th level
          // still opens and the 257th is refused.
          if (open_.size() >= limits_.maxDepth) {
            return fail(malformed("nesting deeper than " + std::to_string(limits_.maxDepth) + " levels at " +
                                  describeMark(event.start_mark)));
          }
          YamlNode& node = document.nodes_.emplace_back();
          bool isMapping = event.type == YAML_MAPPING_START_EVENT;
          node.kind_ = isMapping ? YamlNode::Kind::mapping : YamlNode::Kind::sequence;
          node.mark_ = markOf(event.start_mark);
          const yaml_char_t* anchor = isMapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
          Open open{&node, {}};
          if (anchor) {
            open.anchor = reinterpret_cast<const char*>(anchor);
            anchors_[open.anchor] = nullptr;  // in progress: an alias to it now would be a cycle
          }
          // Charges the collection alone; its children are charged as they come. It joins its
          // parent only at the end event, because addChild() reads a size that is still growing
          // now.
          if (auto error = countNodes(1, event.start_mark)) return fail(std::move(*error));
          open_.push_back(std::move(open));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // libyaml pairs every end event with its start, so the top of the stack is the
          // collection that ends here.
          Open done = std::move(open_.back());
          open_.pop_back();
          YamlNode* node = done.node;
          if (node->isMapping()) {
            // Inner mappings end before outer ones, so a repeat inside a value is reported ahead
            // of one in the mapping around it.
            if (auto error = checkRepeatedKeys(*node)) return fail(std::move(*error));
          }
          if (!done.anchor.empty()) anchors_[done.anchor] = node;
          if (open_.empty()) {
            document.root_ = node;
          } else {
            // No countNodes() here: the node was charged when it opened and its descendants as
            // they arrived. Children complete one after another, which keeps a mapping's keys and
            // values interleaved.
            addChild(*open_.back().node, node);
          }
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  struct Open {
    YamlNode* node;
    std::string anchor;
  };

  static YamlNode::Style styleOf(yaml_scalar_style_t style) {
    switch (style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YamlNode::Style::singleQuoted;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YamlNode::Style::doubleQuoted;
      case YAML_LITERAL_SCALAR_STYLE: return YamlNode::Style::literal;
      case YAML_FOLDED_SCALAR_STYLE: return YamlNode::Style::folded;
      default: return YamlNode::Style::plain;
    }
  }

  // The YAML type of a scalar, for the repeated-key test: an explicit tag
  // wins (kept aside, tags are rare); a plain scalar without one resolves by
  // its text when it is a key; everything else (quoted, block, the
  // non-specific "!") is a string.
  void classifyType(const yaml_event_t& event, YamlNode& node) {
    const auto* tag = reinterpret_cast<const char*>(event.data.scalar.tag);
    if (tag && std::string_view(tag) != "!") {
      std::string_view name(tag);
      // Standard tags by their short names, the names yaml11PlainType gives.
      if (name.substr(0, kStandardTagPrefix.size()) == kStandardTagPrefix) name.remove_prefix(kStandardTagPrefix.size());
      // The tag is taken at its word and not checked against the text, so !!int abc has the type
      // int. A tag without the standard prefix keeps its full name.
      node.typeSource_ = YamlNode::TypeSource::explicitTag;
      node.tag_ = name;
    } else if (node.style_ == YamlNode::Style::plain && !tag) {
      node.typeSource_ = YamlNode::TypeSource::plainText;
    } else {
      node.typeSource_ = YamlNode::TypeSource::string;
    }
  }

  // Adds a complete node (new or aliased) to the open collection, or makes it
  // the root, and charges its expanded size to the budget.
  std::optional<YamlError> attach(YamlDocument& document, const YamlNode* node, const yaml_mark_t& mark) {
    if (auto error = countNodes(node->expandedSize_, mark)) return error;
    if (open_.empty()) {
      document.root_ = node;
    } else {
      addChild(*open_.back().node, node);
    }
    return std::nullopt;
  }

  // Marks an aliased node and everything under it as shared. A marked node's
  // subtree is marked already (complete nodes never change), so each node is
  // visited once however many aliases name it. Every node is the document's
  // own, so the casts only undo the tree's read-only view.
  static void markShared(const YamlNode* node) {
    std::vector<YamlNode*> pending{const_cast<YamlNode*>(node)};
    while (!pending.empty()) {
      YamlNode* next = pending.back();
      pending.pop_back();
      if (next->shared_) continue;
      next->shared_ = true;
      for (const YamlNode* child : next->children_) pending.push_back(const_cast<YamlNode*>(child));
    }
  }

  static void addChild(YamlNode& parent, const YamlNode* child) {
    parent.children_.push_back(child);
    // The cap prevents wrapping: two values of at most UINT64_MAX / 2 still fit when added. For a:
    // &a [1, 2] followed by b: *a, the list has size 3 and the root 1 + 1 + 3 + 1 + 3 = 9.
    parent.expandedSize_ = std::min<std::uint64_t>(parent.expandedSize_ + child->expandedSize_, UINT64_MAX / 2);
  }

  // Every node of the expanded tree is counted once, when it is attached:
  // a collection as it opens, a scalar as it is read, an alias with the
  // whole size of the subtree it stands for.
  std::optional<YamlError> countNodes(std::uint64_t count, const yaml_mark_t& mark) {
    // A subtree is charged in full before an alias can name it, so an alias at most doubles the
    // total. Take a list of ten scalars, then lists of ten aliases to the list before: the sizes
    // run 11, 111, 1,111 and so on. The default limit of 4,194,304 is passed in the seventh list,
    // where each alias adds 1,111,111.
    expandedNodes_ += count;
    if (expandedNodes_ > limits_.maxExpandedNodes) {
      return malformed("document expands to more than " + std::to_string(limits_.maxExpandedNodes) +
                       " nodes (aliases) at " + describeMark(mark));
    }
    return std::nullopt;
  }

  // Collects every repeated key before failing, so one error names them all. Keys that are
  // collections are not compared. Scalars are compared as written, not by value: ~ and null, or
  // 0x1 and 1, are different keys.
  std::optional<YamlError> checkRepeatedKeys(const YamlNode& mapping) {
    // Key identity: YAML type and text. Values are indices into `repeated`.
    std::unordered_map<std::string, std::size_t> seen;
    std::vector<YamlError::RepeatedKey> repeated;
    std::vector<std::size_t> firstIndex;  // pair index of each key's first occurrence
    // Gives the position of a key's entry in `repeated`, which exists from the second occurrence
    // on; `seen` gives the pair index of the first.
    std::unordered_map<std::string, std::size_t> repeatedSlot;
    for (std::size_t i = 0; i < mapping.size(); ++i) {
      const YamlNode& key = mapping.key(i);
      if (!key.isScalar()) continue;
      std::string identity(key.type());
      // The NUL keeps type and text apart. A type cannot contain one, being a literal or a tag
      // read as a C string.
      identity.push_back('\0');
      identity += key.text();
      auto [it, inserted] = seen.emplace(identity, i);
      if (inserted) continue;
      auto [slot, isNew] = repeatedSlot.emplace(identity, repeated.size());
      if (isNew) {
        const YamlNode& first = mapping.key(it->second);
        YamlError::RepeatedKey entry{key.text(), first.mark(), {}};
        // The first occurrence is added late, once a second proves the repeat; for b, a, b, a, b
        // the entry for b ends with three marks.
        if (first.mark()) entry.occurrences.push_back(*first.mark());
        repeated.push_back(std::move(entry));
        firstIndex.push_back(it->second);
      }
      if (key.mark()) repeated[slot->second].occurrences.push_back(*key.mark());
    }
    if (repeated.empty()) return std::nullopt;
    // Report in order of first occurrence.
    std::vector<std::size_t> order(repeated.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Entries were added in order of second occurrence. For a, b, b, a the list starts with b,
    // whose firstIndex is 1, and sorting puts a, with 0, ahead of it.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return firstIndex[a] < firstIndex[b]; });
    YamlError error{YamlError::Kind::duplicateKey, {}, {}};
    for (std::size_t i : order) error.repeatedKeys.push_back(std::move(repeated[i]));
    const auto& head = error.repeatedKeys.front();
    error.description = "found duplicate key '" + head.text + "'";
    if (head.occurrences.size() > 1) {
      const YamlMark& again = head.occurrences[1];
      error.description +=
          " at line " + std::to_string(again.line) + ", column " + std::to_string(again.column);
    }
    return error;
  }

  // Reads the fault from parser_, so it must run before the parser is deleted; the strings are
  // copied into the error.
  YamlError parserError() const {
    std::string description = parser_.problem ? parser_.problem : "malformed YAML";
    description += " at " + describeMark(parser_.problem_mark);
    if (parser_.context) description += " (" + std::string(parser_.context) + " at " + describeMark(parser_.context_mark) + ")";
    return malformed(std::move(description));
  }

  const YamlLimits& limits_;
  yaml_parser_t parser_;
  std::vector<Open> open_;
  // Anchor name to its node; null while the anchored collection is open.
  std::unordered_map<std::string, const YamlNode*> anchors_;
  std::uint64_t expandedNodes_ = 0;
};

// Worked out anew on each call. For a tagged scalar the view points into the node's own tag_ and
// is valid only as long as the node.
std::string_view YamlNode::type() const {
  switch (typeSource_) {
    case TypeSource::plainText: return yaml11PlainType(text_);
    case TypeSource::string: return "str";
    case TypeSource::explicitTag: return tag_;
  }
  return "str";
}

// Nodes hold their own copies of texts and tags, so the result does not depend on `text` after the
// return.
Result<YamlDocument, YamlError> YamlDocument::load(std::string_view text, const YamlLimits& limits) {
  YamlComposer composer(text, limits);
  return composer.run();
}

}  // namespace halcyte
