#include "halcyte/chrome/site_address.h"

#include "BrowserBridges/tabs-input/guest_text_sanitizer.h"
#include "Platform/http/url.h"

namespace halcyte {

SiteAddress SiteAddress::of(const std::string& url) {
  SiteAddress address;
  address.hostLine = url;
  auto parts = parseURLComponents(url);
  if (!parts) {
    // Texts such as "about:blank" that the parser refuses still name a scheme.
    if (auto scheme = GuestTextSanitizer::schemeOf(url); scheme && *scheme != "https") address.connection = Connection::plain;
    return address;
  }
  if (parts->scheme.empty()) return address;
  if (!parts->host.empty()) {
    address.host = parts->host;
    address.hostLine = parts->host;
  }
  if (parts->scheme != "https") {
    address.connection = Connection::plain;
    return address;
  }
  address.connection = Connection::https;
  if (parts->host.empty()) return address;
  // The scheme as the URL spells it: the text before its first ':'.
  std::string origin = url.substr(0, url.find(':')) + "://" + parts->host;
  if (parts->port && *parts->port != 443) origin += ":" + std::to_string(*parts->port);
  address.origin = origin;
  return address;
}

}  // namespace halcyte
