#pragma once

// The Form Fields tab's reading of a POST body and its comparison of the
// captured field values with the values sent. Plain C++.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

using PostParams = std::map<std::string, std::string>;

// The body's parameters by name. A body that is a JSON object gives its
// members (strings as themselves, other values as compact JSON). Otherwise
// the body is form data: "&"-separated name=value pairs, leading "=" of a
// pair ignored, a pair without "=" ignored, %XX escapes decoded (a text whose
// escapes are malformed or decode to invalid UTF-8 is kept raw), "+" read as
// a space when `contentType` is application/x-www-form-urlencoded; of a
// repeated name the last value counts.
PostParams parsePostParams(std::string_view postData, const std::optional<std::string>& contentType);

// `postData` as the Request tab shows it: the sent value of every parameter
// named like a captured password field (as parsePostParams reads the names)
// replaced by bullets, one per character, as the Form Fields tab shows it.
// A JSON object body comes back re-serialised; form data keeps every other
// byte as sent.
std::string maskedPostData(std::string_view postData, const std::optional<std::string>& contentType,
                           const std::vector<TraceEvent::FormFieldSnapshot>& fields);

// True for a field whose type, lower-cased, is "password".
bool isPasswordField(const TraceEvent::FormFieldSnapshot& field);

struct FieldComparison {
  enum class State { matched, changed, notSent };
  State state = State::notSent;
  std::string formValue;  // as shown: bullets for a password field
  std::optional<std::string> sentValue;  // as shown; absent when not sent
};

// One comparison per field, in capture order. Values compare as canonically
// equivalent text. Password fields show bullets for both values, so neither
// secret is on screen; the state still tells whether they match.
std::vector<FieldComparison> compareFields(const std::vector<TraceEvent::FormFieldSnapshot>& fields,
                                           const PostParams& sent);

}  // namespace halcyte
