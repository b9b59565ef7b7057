#pragma once

// The save panel that asks where a session's recording goes: a window-modal
// file dialog (tests script it). The export itself is trace_export's.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QFileDialog;
class QWidget;

namespace halcyte {

class TraceSavePanel {
 public:
  struct Options {
    QString title;
    QString proposedName;
    QString nameFilter;  // "JSON (*.json)"
    QString suffix;      // "json": added when the chosen name has none
  };
  // The chosen file, or none when the panel was cancelled.
  using Completion = std::function<void(std::optional<std::filesystem::path> chosen)>;

  virtual ~TraceSavePanel() = default;
  // Returns at once; `done` runs on the main sequence.
  virtual void run(const Options& options, QWidget* window, Completion done) = 0;
};

// A QFileDialog that may create folders, modal to `window` (else to the
// application).
class QtTraceSavePanel final : public TraceSavePanel {
 public:
  ~QtTraceSavePanel() override;
  void run(const Options& options, QWidget* window, Completion done) override;
  QFileDialog* dialog() const;

 private:
  struct Open;
  std::shared_ptr<Open> open_;
};

}  // namespace halcyte
