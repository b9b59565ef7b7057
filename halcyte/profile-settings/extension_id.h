#pragma once

// The store ID in what the user pastes into the Extensions page: a store
// detail-page address or a bare ID. The detail-page host is a build setting
// (cmake -DHALCYTE_EXTENSION_STORE_HOST=...), beside the update service's.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

// The host of the store's detail pages.
std::string extensionStoreHost();

// The 32 letters (a to p) after "<store host>/detail/<one path part>/" at
// the first place of the raw text where they follow; else the whole text,
// trimmed, when it is such an ID itself; else none.
std::optional<std::string> parseExtensionID(std::string_view text);

}  // namespace halcyte
