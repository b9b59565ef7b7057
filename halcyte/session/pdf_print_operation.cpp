/*
 * Prints PDF bytes by loading them into a document, letting the presenter set up a shared printer,
 * and then painting each chosen page as an image. Loading happens before the dialog, so unreadable
 * data ends in an alert and the user never sees the print panel. The document and printer are
 * shared with the dialog's callback, which does the drawing only when the user accepts. Failures
 * at either stage go through showPrintError.
 */
#include "halcyte/session/pdf_print_operation.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPainter>
#include <QPdfDocument>
#include <QPrinter>
#include <algorithm>
#include <cmath>
#include <memory>

#include "Platform/core/log.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/session/print_presenter.h"

namespace halcyte {

namespace {

constexpr const char* kPdfPrintOperationTag = "Halcyte print";

std::string pdfPrintOperationText(const char* source) { return QCoreApplication::translate("BrowserSession", source).toStdString(); }

// The application's print settings: the user's last choices carry over to the next print.
std::shared_ptr<QPrinter> sharedPrinter() {
  static std::shared_ptr<QPrinter> printer = [] {
    auto made = std::make_shared<QPrinter>(QPrinter::HighResolution);
    made->setFullPage(true);  // pages are drawn at their own size from the paper's corner
    return made;
  }();
  return printer;
}

QPageLayout::Orientation orientationOf(QSizeF pagePoints) {
  return pagePoints.width() > pagePoints.height() ? QPageLayout::Landscape : QPageLayout::Portrait;
}

// Draws the pages the printer's range names (all when none) at their own size.
bool drawPages(QPdfDocument& document, QPrinter& printer) {
  // Printer pages count from 1 and document pages from 0. In a five-page document, from 3 to 0
  // gives indexes 2 to 4, since a missing end means the last page. From 9 is clamped to index 4.
  int first = 0, last = document.pageCount() - 1;
  if (printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0) {
    first = std::clamp(printer.fromPage() - 1, 0, last);
    last = std::clamp(printer.toPage() > 0 ? printer.toPage() - 1 : last, first, last);
  }
  // Set before the painter begins, because the first page is laid out at that moment. Later pages
  // get theirs just before newPage for the same reason.
  printer.setPageOrientation(orientationOf(document.pagePointSize(first)));
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  const double deviceDPI = printer.resolution();
  const double renderDPI = std::min<double>(deviceDPI, PDFPrintOperation::kMaxRenderDPI);
  for (int page = first; page <= last; ++page) {
    QSizeF points = document.pagePointSize(page);
    if (page != first) {
      printer.setPageOrientation(orientationOf(points));
      printer.newPage();
    }
    // A point is 1/72 inch. A page of 595 by 842 points on a 1200 DPI printer is rendered at 300
    // DPI as 2479 by 3508 pixels, then stretched to the same physical size in device units.
    QSize pixels(int(std::lround(points.width() * renderDPI / 72)), int(std::lround(points.height() * renderDPI / 72)));
    QImage image = document.render(page, pixels);
    if (image.isNull()) continue;
    QRectF target(0, 0, points.width() * deviceDPI / 72, points.height() * deviceDPI / 72);
    painter.drawImage(target, image);
  }
  painter.end();
  return true;
}

}  // namespace

void PDFPrintOperation::runPrintOperation(const std::string& pdf, PrintPresenter& presenter, AlertPresenter& alerts,
                                          QWidget* keyWindow) {
  if (pdf.size() > kMaxDocumentBytes) {
    logLine(kPdfPrintOperationTag, "refusing a page of " + std::to_string(pdf.size()) + " bytes (limit " +
                      std::to_string(kMaxDocumentBytes) + ")");
    return showPrintError(pdfPrintOperationText("The page data couldn't be opened for printing."), alerts);
  }
  // The document reads its pages from the buffer while it lives.
  struct Opened {
    // The order matters: members are destroyed in reverse, so the document goes before the buffer
    // it reads, and the buffer before its bytes.
    QByteArray bytes;
    QBuffer buffer{&bytes};
    QPdfDocument document;
  };
  auto opened = std::make_shared<Opened>();
  opened->bytes = QByteArray(pdf.data(), qsizetype(pdf.size()));
  opened->buffer.open(QIODevice::ReadOnly);
  opened->document.load(&opened->buffer);  // a buffer loads at once
  if (opened->document.status() != QPdfDocument::Status::Ready || opened->document.pageCount() < 1) {
    return showPrintError(pdfPrintOperationText("The page data couldn't be opened for printing."), alerts);
  }
  auto printer = sharedPrinter();
  // The printer is shared between prints, so the range chosen last time is cleared. It would
  // otherwise apply to a different document.
  printer->setPrintRange(QPrinter::AllPages);
  printer->setFromTo(0, 0);
  printer->setDocName("Halcyte");
  logLine(kPdfPrintOperationTag, "presenting print panel");
  // The alert presenter is the application's and outlives the dialog.
  presenter.present(printer, keyWindow, [opened, printer, &alerts](bool accepted) {
    if (!accepted) return;
    if (!drawPages(opened->document, *printer)) showPrintError(pdfPrintOperationText("Couldn't start the print operation."), alerts);
  });
}

void PDFPrintOperation::showPrintError(const std::string& message, AlertPresenter& alerts) {
  logLine(kPdfPrintOperationTag, "error: " + message);
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = pdfPrintOperationText("Print failed");
  alert.informativeText = message;
  alerts.runModal(alert);
}

}  // namespace halcyte
