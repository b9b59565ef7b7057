#pragma once

// Where a print goes: the desktop's print dialog, window-modal on the key
// window when there is one, else application-modal. Tests hand in a
// presenter that sets the printer up to write a PDF file and accepts
// (testing/pdf_file_print_presenter.h). Main sequence only.

#include <functional>
#include <memory>

class QPrinter;
class QWidget;

namespace halcyte {

class PrintPresenter {
 public:
  virtual ~PrintPresenter() = default;
  // Lets the user set up `printer` (printer, pages, copies); `done(true)`
  // prints, `done(false)` cancels. `window` is the key window, or none.
  virtual void present(std::shared_ptr<QPrinter> printer, QWidget* window, std::function<void(bool accepted)> done) = 0;
};

class QtPrintPresenter final : public PrintPresenter {
 public:
  void present(std::shared_ptr<QPrinter> printer, QWidget* window, std::function<void(bool accepted)> done) override;
};

}  // namespace halcyte
