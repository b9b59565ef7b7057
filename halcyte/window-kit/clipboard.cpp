/*
 * Passes text to Qt's application clipboard through one shared instance, a function-local static
 * that callers borrow and must not delete; std::string input is read as UTF-8.
 */
#include "halcyte/window-kit/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace halcyte {
namespace {

class SystemClipboard final : public Clipboard {
 public:
  void setText(const std::string& text) override {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
  }
};

}  // namespace

Clipboard& Clipboard::system() {
  static SystemClipboard clipboard;
  return clipboard;
}

}  // namespace halcyte
