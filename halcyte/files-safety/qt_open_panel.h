#pragma once

// The application's OpenPanel: a non-native QFileDialog for one existing
// file, shown with open() on its own (no parent window, not modal to one),
// titled and labelled as the picker asks and filtered to its types.
//
// Main thread only.

#include <QPointer>
#include <QStringList>
#include <memory>

#include "BrowserBridges/files/open_panel.h"

class QFileDialog;

namespace halcyte {

class QtOpenPanel final : public OpenPanel {
 public:
  QtOpenPanel() = default;
  ~QtOpenPanel() override;  // close()

  void open(const Options& options, Completion done) override;
  void close() override;

  // The dialog while it is open, for tests.
  QFileDialog* dialog() const { return dialog_; }

  // The dialog's name filters for `types`: one per type, then all of them
  // together; empty for no types (every file).
  static QStringList nameFilters(const std::vector<ContentType>& types);

 private:
  QPointer<QFileDialog> dialog_;
  std::shared_ptr<Completion> done_;
};

}  // namespace halcyte
