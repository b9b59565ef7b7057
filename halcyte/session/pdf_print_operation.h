#pragma once

// Printing a page the guest browser returned as PDF bytes: the document is
// opened from the bytes, the print presenter lets the user set up the
// printer, and each chosen page is drawn onto it at its own size, turned to
// landscape where the page is wider than high. The bytes come from the
// guest: a document over kMaxDocumentBytes is refused unread. Failures are
// logged ("[Halcyte print] error: ...") and shown in a warning alert.
// Main sequence only.

#include <cstddef>
#include <string>

class QWidget;

namespace halcyte {

class AlertPresenter;
class PrintPresenter;

struct PDFPrintOperation {
  // The largest page the tab agent's channel carries (a 16 MiB Base64 line).
  static constexpr std::size_t kMaxDocumentBytes = 12 * 1024 * 1024;
  // Pages are drawn from images of at most this resolution.
  static constexpr int kMaxRenderDPI = 300;

  // Prints `pdf` through `presenter`; `keyWindow` is the application's key
  // window, or none.
  static void runPrintOperation(const std::string& pdf, PrintPresenter& presenter, AlertPresenter& alerts,
                                QWidget* keyWindow);
  // Logs the message and shows it in a warning alert, modally.
  static void showPrintError(const std::string& message, AlertPresenter& alerts);
};

}  // namespace halcyte
