#pragma once

// The trace viewer's small controls: filter chips, search fields, the copy
// button, section headers, label/value rows and the empty-state text. They
// hold no model state; edits go to the caller through callbacks.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "halcyte/trace-viewer/trace_classification.h"

class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace halcyte {

// A fixed English text of the viewer through Qt's translation.
QString viewerText(const char* source);
QString qs(std::string_view text);

// A plain-text label in `font` and `color`; selectable text when asked.
QLabel* styledLabel(const QString& text, const QFont& font, NamedColor color, QWidget* parent,
                    bool selectable = false);
// A widget's background filled with `color` at `opacity`, with rounded corners.
void setRoundedBackground(QWidget* widget, NamedColor color, double opacity, int radius);

// A label showing the symbol `name` at `points`, tinted by `color`.
QLabel* symbolLabel(const QString& name, double points, NamedColor color, QWidget* parent);

// A toggle chip: the title on its colour when active, in its colour when not.
class FilterChip final : public QAbstractButton {
 public:
  FilterChip(QString title, NamedColor color, QWidget* parent = nullptr);
  void setActive(bool active);
  bool isActive() const { return active_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  NamedColor color_;
  bool active_ = false;
};

// An icon, a single-line field and, while it holds text, a clear button.
class SearchField final : public QWidget {
 public:
  SearchField(const QString& placeholder, const QString& icon, std::function<void(std::string)> onTextChanged,
              QWidget* parent = nullptr);
  // Shows `text` without calling back.
  void setText(const std::string& text);
  std::string text() const;
  QLineEdit* lineEdit() const { return edit_; }
  QToolButton* clearButton() const { return clear_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLineEdit* edit_ = nullptr;
  QToolButton* clear_ = nullptr;
  std::function<void(std::string)> onTextChanged_;
};

// Copies its text to the clipboard and shows "Copied" for 1.5 s after each
// click; every click schedules its own reset.
class CopyButton final : public QAbstractButton {
 public:
  CopyButton(std::string text, MainExecutor& executor, QWidget* parent = nullptr);
  ~CopyButton() override;
  bool showsCopied() const { return showCopied_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void copy();
  std::string text_;
  MainExecutor& executor_;
  bool showCopied_ = false;
  std::shared_ptr<CopyButton*> alive_;  // cleared when the button goes, so late resets do nothing
};

// An upper-cased title with an optional copy button over its content.
class SectionHeader final : public QWidget {
 public:
  SectionHeader(const std::string& title, std::optional<std::string> copyText, QWidget* content,
                MainExecutor& executor, QWidget* parent = nullptr);
  CopyButton* copyButton() const { return copy_; }

 private:
  CopyButton* copy_ = nullptr;
};

// A right-aligned label column and a selectable monospaced value.
class LabeledField final : public QWidget {
 public:
  struct Look {
    int spacing = 8;
    int labelWidth = 70;
    double points = 10;
  };
  LabeledField(const QString& label, const std::string& value, QWidget* parent = nullptr);
  LabeledField(const QString& label, const std::string& value, Look look, QWidget* parent = nullptr);
};

// The empty state of a detail view, verbatim, 40 points below the content above.
QWidget* emptyPlaceholder(const std::string& message, QWidget* parent = nullptr);

}  // namespace halcyte
