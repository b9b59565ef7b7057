#include "BrowserBridges/tabs-input/tab_agent_line.h"

#include <limits>

#include "BrowserBridges/tabs-input/guest_json_line.h"

namespace halcyte::tab_agent {
namespace {

using Json = nlohmann::json;

TextRange appended(std::string& texts, std::string_view text) {
  TextRange range{texts.size(), text.size()};
  texts.append(text);
  return range;
}

std::optional<std::int64_t> signed64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Reads the top-level members of an object into an UpsertReport as the
// parser walks it. It gives up (returning false stops the parser) on the
// first sign that the line is not a tab report: a top level that is not an
// object, nesting past the limit, or an "event" other than "upsert"; only
// the last case leaves the line to be read as a JSON object.
class UpsertReader {
 public:
  UpsertReader(int maxDepth, std::string& texts) : maxDepth_(maxDepth), texts_(texts) {}

  bool null() { return value(nullptr, std::nullopt, std::nullopt); }
  bool boolean(bool flag) { return value(nullptr, flag, std::nullopt); }
  bool number_integer(Json::number_integer_t integer) { return value(nullptr, std::nullopt, integer); }
  bool number_unsigned(Json::number_unsigned_t integer) { return value(nullptr, std::nullopt, signed64(integer)); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(nullptr, std::nullopt, std::nullopt); }
  bool string(Json::string_t& text) { return value(&text, std::nullopt, std::nullopt); }
  bool binary(Json::binary_t&) { return value(nullptr, std::nullopt, std::nullopt); }

  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (depth_ == 1) member_ = memberNamed(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool isUpsert() const { return sawUpsert_; }
  bool sawOtherEvent() const { return sawOtherEvent_; }
  const UpsertReport& report() const { return report_; }

 private:
  enum class Member { other, event, id, title, url, windowID, active, usingCamera, usingMicrophone };

  static Member memberNamed(std::string_view name) {
    if (name == "event") return Member::event;
    if (name == "id") return Member::id;
    if (name == "title") return Member::title;
    if (name == "url") return Member::url;
    if (name == "windowId") return Member::windowID;
    if (name == "active") return Member::active;
    if (name == "using_camera") return Member::usingCamera;
    if (name == "using_microphone") return Member::usingMicrophone;
    return Member::other;
  }

  bool open() {
    // A container is a value too: a member it stands for is not a string,
    // an integer or a flag.
    if (depth_ == 1 && !take(nullptr, std::nullopt, std::nullopt)) return false;
    return ++depth_ <= maxDepth_;
  }

  bool close() {
    --depth_;
    return true;
  }

  // A scalar: at the top it makes the line no object; inside a member's
  // value it is of no interest.
  bool value(const Json::string_t* text, std::optional<bool> flag, std::optional<std::int64_t> integer) {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    return take(text, flag, integer);
  }

  // The value of the current top-level member: `text` when a string, `flag`
  // when a boolean, `integer` when an integer within range, else none of
  // them. A member named again overrides what it said before.
  bool take(const Json::string_t* text, std::optional<bool> flag, std::optional<std::int64_t> integer) {
    switch (member_) {
      case Member::other: break;
      case Member::event:
        if (!text || *text != "upsert") {
          sawOtherEvent_ = true;
          return false;
        }
        sawUpsert_ = true;
        break;
      case Member::id: report_.id = text ? std::optional(appended(texts_, *text)) : std::nullopt; break;
      case Member::title: report_.title = text ? appended(texts_, *text) : TextRange{}; break;
      case Member::url: report_.url = text ? appended(texts_, *text) : TextRange{}; break;
      case Member::windowID: report_.windowID = integer; break;
      case Member::active: report_.active = flag.value_or(false); break;
      case Member::usingCamera: report_.usingCamera = flag.value_or(false); break;
      case Member::usingMicrophone: report_.usingMicrophone = flag.value_or(false); break;
    }
    return true;
  }

  const int maxDepth_;
  std::string& texts_;
  int depth_ = 0;
  Member member_ = Member::other;
  bool sawUpsert_ = false;
  bool sawOtherEvent_ = false;
  UpsertReport report_;
};

bool flagMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

const std::string* stringMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return signed64(it->get<std::uint64_t>());
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

UpsertReport upsertReportOf(const Json& object, std::string& texts) {
  UpsertReport report;
  if (const std::string* id = stringMember(object, "id")) report.id = appended(texts, *id);
  if (const std::string* title = stringMember(object, "title")) report.title = appended(texts, *title);
  if (const std::string* url = stringMember(object, "url")) report.url = appended(texts, *url);
  report.windowID = integerMember(object, "windowId");
  report.active = flagMember(object, "active");
  report.usingCamera = flagMember(object, "using_camera");
  report.usingMicrophone = flagMember(object, "using_microphone");
  return report;
}

Line readTabAgentLine(std::string_view line, int maxDepth, std::string& texts) {
  const std::size_t textsBefore = texts.size();
  UpsertReader reader(maxDepth, texts);
  // The same parser as parseGuestJSONObject's, strict to the end of the line.
  bool read = Json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  if (read && reader.isUpsert()) return reader.report();
  texts.resize(textsBefore);
  // Refused while reading: malformed, no object, or nested too deep.
  if (!read && !reader.sawOtherEvent()) return UnreadableLine{};
  // Another event, or none: the whole object is wanted.
  auto object = parseGuestJSONObject(line, maxDepth);
  if (!object) return UnreadableLine{};
  const std::string* event = stringMember(*object, "event");
  if (event && *event == "upsert") return upsertReportOf(*object, texts);
  return std::move(*object);
}

}  // namespace halcyte::tab_agent
