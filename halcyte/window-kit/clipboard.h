#pragma once

// Where the setup panes' copy buttons put their text: the desktop's clipboard
// in the application, a recorder in tests.

#include <string>

namespace halcyte {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's contents with `text` as plain text.
  virtual void setText(const std::string& text) = 0;

  // The desktop's clipboard (needs a QApplication).
  static Clipboard& system();
};

}  // namespace halcyte
