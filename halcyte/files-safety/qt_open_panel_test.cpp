/*
 * Takes one QtOpenPanel through two dialogs and checks what it shows and how often it answers. The
 * first dialog has two types and is rejected, which must add one empty answer; the second is
 * closed through the panel, which must add none. Both callbacks append to the same vector, so its
 * size counts the answers of both.
 */
#include "halcyte/files-safety/qt_open_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>

namespace halcyte {
namespace {

// The dialog carries the picker's title, button and types; each way of
// closing answers once, and close() answers never.
TEST(QtOpenPanel, ShowsTheRequestAndAnswersOnce) {
  QtOpenPanel panel;
  OpenPanel::Options options;
  options.allowedTypes = {ContentType{"application/pdf", {"*.pdf"}}, ContentType{"image/*", {"*.png", "*.svg"}}};
  std::vector<std::optional<std::filesystem::path>> answers;
  panel.open(options, [&](std::optional<std::filesystem::path> chosen) { answers.push_back(chosen); });
  QFileDialog* dialog = panel.dialog();
  ASSERT_NE(dialog, nullptr);
  // The test sets neither title nor prompt, so these two texts are the defaults of Options.
  EXPECT_EQ(dialog->windowTitle(), "Upload File");
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Upload");
  EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(dialog->nameFilters(),
            (QStringList{"Allowed files (*.pdf *.png *.svg)", "application/pdf (*.pdf)", "image/* (*.png *.svg)"}));
  dialog->reject();
  QApplication::processEvents();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]);

  panel.open({}, [&](std::optional<std::filesystem::path> chosen) { answers.push_back(chosen); });
  EXPECT_FALSE(panel.dialog()->nameFilters().contains("Allowed files"));
  panel.close();
  // Gives a late answer the chance to arrive before the count is checked.
  QApplication::processEvents();
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(panel.dialog(), nullptr);
}

}  // namespace
}  // namespace halcyte
