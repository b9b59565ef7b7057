#pragma once

// What the site-information popover derives from a page's URL text: the
// connection class by scheme, the host line, and the origin whose
// certificate chain is asked of the guest. The URL parts come from the one
// URL parser (parseURLComponents).

#include <optional>
#include <string>

namespace halcyte {

struct SiteAddress {
  enum class Connection {
    unavailable,  // no URL, or no scheme
    https,        // the certificate decides whether it is secure
    plain,        // every other scheme: not secure
  };
  Connection connection = Connection::unavailable;
  // The host, or the whole URL text when it does not parse or has no host.
  std::string hostLine;
  // The host alone (empty when none), for the certificate's name check.
  std::string host;
  // For https with a host: the scheme as spelled, "://", the host, and
  // ":port" when the URL names a port other than 443. None otherwise.
  std::optional<std::string> origin;

  static SiteAddress of(const std::string& url);
};

}  // namespace halcyte
