/*
 * Parses the client's extension offers strictly, picks the first one it can reduce to a fixed
 * string, and separately scans a response head for accepted compression. Header values are split
 * at commas into offers, and each offer at semicolons into a name and parameters. Every offer is
 * parsed before one is chosen, so a malformed offer refuses the request even when a usable one
 * precedes it. The offer passed on is built from constants rather than from the client's text.
 */
#include "SandboxEngine/inspect/websocket_compression.h"

#include <algorithm>

namespace halcyte::VizaRovavWebSocket {
namespace {

// Returns at least one piece, so front() is valid even for empty text. Empty pieces are kept:
// "a,,b" gives "a", "" and "b", which lets the caller refuse them. The pieces are views into the
// caller's text.
std::vector<std::string_view> websocketCompressionSplit(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string_view websocketCompressionTrimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return VizaRovavHTTP::isTokenByte(static_cast<unsigned char>(c)); });
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Maps ASCII letters alone, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Offer {
  std::string name;  // lower case
  std::vector<std::string> keys;  // lower case
  bool hasValue = false;
};

VizaRovavHTTP::Rejection refusal(const char* reason) { return VizaRovavHTTP::Rejection(reason, 400); }

}  // namespace

Result<std::optional<std::string>, VizaRovavHTTP::Rejection> rewrittenExtensionOffer(
    const std::vector<std::string>& headerValues) {
  std::vector<Offer> offers;
  for (const std::string& value : headerValues) {
    for (std::string_view offerText : websocketCompressionSplit(value, ',')) {
      const std::vector<std::string_view> pieces = websocketCompressionSplit(offerText, ';');
      const std::string_view name = websocketCompressionTrimmed(pieces.front());
      if (name.empty()) return fail(refusal("invalid WebSocket extension offer"));
      if (!isToken(name)) return fail(refusal("invalid WebSocket extension token"));
      Offer offer{lowered(name), {}, false};
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string_view key = websocketCompressionTrimmed(pieces[i]);
        if (key.empty()) return fail(refusal("invalid WebSocket extension parameter"));
        if (const auto equals = key.find('='); equals != std::string_view::npos) {
          const std::string_view parameterValue = websocketCompressionTrimmed(key.substr(equals + 1));
          if (parameterValue.empty() || parameterValue.front() == '"' || !isToken(parameterValue)) {
            return fail(refusal("unsupported WebSocket extension parameter value"));
          }
          key = websocketCompressionTrimmed(key.substr(0, equals));
          // The value is checked but not kept, because an offer with any valued parameter is
          // passed over below.
          offer.hasValue = true;
        }
        // Runs after the value is cut off, so "=10" arrives here as an empty key and is refused.
        if (!isToken(key)) return fail(refusal("invalid WebSocket extension parameter"));
        offer.keys.push_back(lowered(key));
      }
      offers.push_back(std::move(offer));
    }
  }

  for (const Offer& offer : offers) {
    // Well-formed but unusable offers are skipped, not refused, so a later offer can still be
    // chosen.
    if (offer.name != "permessage-deflate" || offer.hasValue) continue;
    if (offer.keys.empty() || offer.keys.size() > 2) continue;
    const bool known = std::all_of(offer.keys.begin(), offer.keys.end(), [](const std::string& key) {
      return key == "client_no_context_takeover" || key == "server_no_context_takeover";
    });
    if (!known) continue;
    // At most two keys remain here, so one comparison finds a repeated parameter.
    if (offer.keys.size() == 2 && offer.keys[0] == offer.keys[1]) continue;
    const auto has = [&](const char* key) { return std::find(offer.keys.begin(), offer.keys.end(), key) != offer.keys.end(); };
    if (!has("client_no_context_takeover")) continue;
    std::string result = "permessage-deflate; client_no_context_takeover";
    if (has("server_no_context_takeover")) result += "; server_no_context_takeover";
    return std::optional<std::string>(std::move(result));
  }
  return std::optional<std::string>();
}

bool negotiatedCompression(std::string_view responseHeader) {
  std::size_t start = 0;
  // start may equal the size after a trailing CRLF; that yields one empty line and then the loop
  // ends.
  while (start <= responseHeader.size()) {
    const std::size_t end = responseHeader.find("\r\n", start);
    const std::string line = lowered(responseHeader.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The colon in the prefix keeps longer header names from matching.
    if (line.starts_with("sec-websocket-extensions:") && line.find("permessage-deflate") != std::string::npos) return true;
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return false;
}

}  // namespace halcyte::VizaRovavWebSocket
