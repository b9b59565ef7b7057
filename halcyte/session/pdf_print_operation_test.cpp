// Printing the active tab: the guest's PDF printed into a PDF file, each
// error's alert, and the refusals that only log.

#include "halcyte/session/pdf_print_operation.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <filesystem>

#include "Platform/core/log.h"
#include "halcyte/session/native_chrome_test_support.h"

namespace halcyte {
namespace {

using testing::tab;

// A two-page fixture: an A5 portrait page and an A5 landscape page.
std::string fixturePDF() {
  // The inner scope ends the painter, the writer and the buffer in that order, so the PDF is
  // complete before the bytes are copied out.
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A5));
    QPainter painter(&writer);
    painter.drawText(200, 200, "Page one");
    // A new orientation applies from the next page on, so it has to come before newPage.
    writer.setPageOrientation(QPageLayout::Landscape);
    writer.newPage();
    painter.drawText(200, 200, "Page two");
  }
  return bytes.toStdString();
}

class TabPrintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = fixture.make(testing::ChromeSessionFixture::profile());
    bridge = fixture.bridges.at(0);
    // The active tab is the second one, so "print b" proves that printing follows the active tab.
    // The recorded commands are then cleared, which lets tests compare the whole list.
    bridge->reportTabs({tab("a"), tab("b", true)});
    bridge->clearCommands();
  }

  // The alert's informative text, or "" when none was shown.
  std::string printAndReportError() {
    session->printActiveTab();
    // The guest's reply is handled on the executor, so an alert can only be expected after pumping
    // it.
    fixture.executor.runPending();
    if (fixture.alerts.shown().empty()) return "";
    EXPECT_EQ(fixture.alerts.shown().back().alert.messageText, "Print failed");
    return fixture.alerts.shown().back().alert.informativeText;
  }

  // Declared before the session, so it is destroyed after it and outlives the window that uses its
  // parts.
  testing::ChromeSessionFixture fixture;
  std::shared_ptr<BrowserSessionWindow> session;
  testing::FakeChromeTabBridge* bridge = nullptr;
};

TEST_F(TabPrintingTest, PrintsTheGuestsPageIntoThePrintersFileAtItsOwnPageSizes) {
  bridge->printedPDF = fixturePDF();
  LogCapture log;
  EXPECT_EQ(printAndReportError(), "");
  EXPECT_EQ(bridge->commands(), std::vector<std::string>{"print b"});  // the active tab
  EXPECT_TRUE(log.contains("[Halcyte print] requesting PDF for tab b\n"));
  EXPECT_TRUE(log.contains("[Halcyte print] guest returned " + std::to_string(bridge->printedPDF->size()) + " bytes\n"));
  EXPECT_TRUE(log.contains("[Halcyte print] presenting print panel\n"));

  QPdfDocument printed;
  // The presenter prints into this file instead of opening a dialog, so the result can be loaded
  // and measured as a real PDF.
  ASSERT_EQ(printed.load(QString::fromStdString((fixture.dir / "printed.pdf").string())), QPdfDocument::Error::None);
  ASSERT_EQ(printed.pageCount(), 2);
  EXPECT_LT(printed.pagePointSize(0).width(), printed.pagePointSize(0).height());
  EXPECT_GT(printed.pagePointSize(1).width(), printed.pagePointSize(1).height());  // turned to landscape
}

TEST_F(TabPrintingTest, ACancelledDialogPrintsNothing) {
  bridge->printedPDF = fixturePDF();
  fixture.printer->accepts = false;
  EXPECT_EQ(printAndReportError(), "");
  EXPECT_EQ(bridge->commands(), std::vector<std::string>{"print b"});
  // The page was fetched before the dialog was declined, so the request is recorded although no
  // file was written.
  EXPECT_FALSE(std::filesystem::exists(fixture.dir / "printed.pdf"));
}

TEST_F(TabPrintingTest, EachFailureShowsItsAlert) {
  struct Row {
    // No value stands for a guest that never answered, and an empty string for one that answered
    // with nothing. Both give the same alert.
    std::optional<std::string> reply;
    std::string error;
  };
  const std::string noPage = "Couldn't get the page from the browser to print.";
  const std::string unreadable = "The page data couldn't be opened for printing.";
  // The last two rows fail at different points with the same message. The short text is within the
  // size limit but does not load as a document, while 12,582,913 bytes is one over the limit and
  // is refused before loading.
  const Row rows[] = {
      {std::nullopt, noPage},  // no answer within the bridge's limit
      {std::string(), noPage},
      {std::string("%PDF-1.4 but nothing after"), unreadable},
      {std::string(PDFPrintOperation::kMaxDocumentBytes + 1, '%'), unreadable},
  };
  for (const auto& row : rows) {
    bridge->printedPDF = row.reply;
    fixture.alerts.answer(0);  // OK
    // A fresh capture for each row, so that a line logged by an earlier row with the same message
    // cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(printAndReportError(), row.error);
    EXPECT_TRUE(log.contains("[Halcyte print] error: " + row.error + "\n"));
  }
}

TEST_F(TabPrintingTest, APrinterThatCannotStartReportsIt) {
  // The parent folders do not exist, so the painter cannot begin on the file. The presenter is
  // replaced before the window is made, and the window from SetUp is not used here.
  fixture.printer = std::make_shared<testing::PDFFilePrintPresenter>(fixture.dir / "missing" / "folder" / "x.pdf");
  auto blocked = fixture.make(testing::ChromeSessionFixture::profile());
  fixture.bridges.back()->reportTabs({tab("a", true)});
  fixture.bridges.back()->printedPDF = fixturePDF();
  fixture.alerts.answer(0);
  blocked->printActiveTab();
  fixture.executor.runPending();
  ASSERT_EQ(fixture.alerts.shown().size(), 1u);
  EXPECT_EQ(fixture.alerts.shown()[0].alert.informativeText, "Couldn't start the print operation.");
}

TEST_F(TabPrintingTest, RefusalsOnlyLog) {
  LogCapture log;
  auto anonymous = fixture.make();
  anonymous->printActiveTab();
  // This window has a profile, but one made with false as its second argument. It is refused with
  // the same log line as the window without a profile.
  auto forbidden = fixture.make(testing::ChromeSessionFixture::profile("Kiosk", false));
  forbidden->printActiveTab();
  const std::string refused = "[Halcyte print] aborting: canPrint=false hasBridge=true\n";
  std::string text = log.text();
  auto first = text.find(refused);
  ASSERT_NE(first, std::string::npos);
  // The second search starts one character after the first match, so a single line cannot be
  // counted twice.
  EXPECT_NE(text.find(refused, first + 1), std::string::npos);  // both windows

  bridge->reportTabs({});
  session->printActiveTab();
  EXPECT_TRUE(log.contains("[Halcyte print] aborting: no tab to print (count=0)\n"));
  fixture.executor.runPending();
  EXPECT_TRUE(fixture.alerts.shown().empty());
  // The commands were cleared in SetUp, so an empty list shows that the refused print sent no
  // request to the guest.
  EXPECT_TRUE(bridge->commands().empty());
}

}  // namespace
}  // namespace halcyte
