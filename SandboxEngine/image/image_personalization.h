#pragma once

// The keyboard, scrolling and locale choices handed to the post-install VM
// that personalises a downloaded image. Every field is optional: an absent
// one takes the host's current setting, as a default VMConfig carries it.

#include <optional>
#include <string>

namespace halcyte {

struct VMConfig;

struct ImagePersonalization {
  std::optional<std::string> keyboardLayout;  // in the naming of VMConfig::detectKeyboardLayout()
  std::optional<bool> naturalScrolling;       // absent is not false: it means "as the host"
  std::optional<std::string> locale;

  ImagePersonalization(std::optional<std::string> keyboardLayout = std::nullopt,
                       std::optional<bool> naturalScrolling = std::nullopt,
                       std::optional<std::string> locale = std::nullopt)
      : keyboardLayout(std::move(keyboardLayout)), naturalScrolling(naturalScrolling), locale(std::move(locale)) {}

  // The values the guest receives.
  struct Values {
    std::string keyboardLayout;
    bool naturalScrolling = true;
    std::string locale;
    bool operator==(const Values&) const = default;
  };
  // Absent fields from `host` (normally a default-constructed VMConfig,
  // which detects the host's settings).
  Values resolved(const VMConfig& host) const;
  Values resolved() const;

  bool operator==(const ImagePersonalization&) const = default;
};

}  // namespace halcyte
