#pragma once

// A PrintPresenter that answers the print dialog at once: the printer writes
// a PDF file at `path`, and the print is accepted (or cancelled).

#include <QPrinter>
#include <filesystem>
#include <vector>

#include "halcyte/session/print_presenter.h"

namespace halcyte::testing {

class PDFFilePrintPresenter final : public PrintPresenter {
 public:
  explicit PDFFilePrintPresenter(std::filesystem::path path) : path_(std::move(path)) {}

  bool accepts = true;
  std::vector<QWidget*> windows;  // the window each dialog was modal to

  void present(std::shared_ptr<QPrinter> printer, QWidget* window, std::function<void(bool)> done) override {
    windows.push_back(window);
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setResolution(150);
    printer->setOutputFileName(QString::fromStdString(path_.string()));
    done(accepts);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace halcyte::testing
