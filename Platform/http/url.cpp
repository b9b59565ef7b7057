#include "Platform/http/url.h"

#include <cctype>

#include "Platform/http/curl_handles.h"

namespace halcyte {
namespace {

// Flags for both the base and the reference: accept any scheme (a base can be
// file:// or a mirror's own scheme) and keep the text as given, without
// percent-encoding what the caller wrote.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

curl::Url parseAbsolute(std::string_view text) {
  if (!curl::ensureGlobalInit()) return {};
  curl::Url url(curl_url());
  if (!url) return {};
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return {};
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), kParseFlags) != CURLUE_OK) return {};
  return url;
}

std::optional<std::string> render(CURLU* url) {
  char* text = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &text, kParseFlags) != CURLUE_OK || !text) return std::nullopt;
  curl::String owned(text);
  return std::string(owned.get());
}

// RFC 3986 section 4.1: a URI reference uses only unreserved and reserved
// characters and percent-encoded octets. libcurl would silently encode
// others (spaces, non-ASCII), turning a malformed path into a different one.
bool isURIReferenceText(std::string_view text) {
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> resolveURLReference(std::string_view base, std::string_view reference) {
  curl::Url url = parseAbsolute(base);
  if (!url) return std::nullopt;
  if (!isURIReferenceText(reference)) return std::nullopt;
  std::string owned(reference);
  // Setting a URL on a handle that already holds one resolves it as a
  // reference relative to the held URL (RFC 3986 section 5.2).
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  return render(url.get());
}

bool isAbsoluteURL(std::string_view text) { return static_cast<bool>(parseAbsolute(text)); }

namespace {

// One part of a parsed handle; absent when libcurl reports it missing.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  curl::String owned(text);
  return std::string(owned.get());
}

// True when the text's own authority names a host (RFC 3986 section 3.2:
// "//" right after the scheme's ":", up to the next "/", "?" or "#", less
// any user information and port). libcurl fills a missing or empty
// authority from the path ("https:///p" and "https:/p" as host "p"), which
// is a host the text does not name.
bool namesHost(std::string_view text) {
  std::string_view rest = text.substr(text.find(':') + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return authority.size() > 2 && authority[1] != ']';
  return authority.find(':') != 0 && !authority.empty();
}

}  // namespace

std::optional<URLComponents> parseURLComponents(std::string_view text) {
  if (!curl::ensureGlobalInit()) return std::nullopt;
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  curl::Url url(curl_url());
  if (!url) return std::nullopt;
  // Keep the path as written: the caller shows it, and "a/../b" is not "b"
  // to the page that was loaded.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  URLComponents parts;
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  parts.scheme = std::move(*scheme);
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  parts.user = urlPart(url.get(), CURLUPART_USER);
  parts.password = urlPart(url.get(), CURLUPART_PASSWORD);
  parts.host = urlPart(url.get(), CURLUPART_HOST).value_or("");
  if (!parts.host.empty() && !namesHost(owned)) return std::nullopt;
  if (auto port = urlPart(url.get(), CURLUPART_PORT)) {
    int value = 0;
    for (char c : *port) value = value * 10 + (c - '0');  // libcurl checked the digits and the range
    parts.port = value;
  }
  // A path libcurl will not decode ("%00") is shown as written.
  parts.path = urlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE)
                   .value_or(urlPart(url.get(), CURLUPART_PATH).value_or(""));
  parts.query = urlPart(url.get(), CURLUPART_QUERY);
  if (parts.query && parts.query->empty()) parts.query.reset();
  parts.fragment = urlPart(url.get(), CURLUPART_FRAGMENT);
  return parts;
}

}  // namespace halcyte
