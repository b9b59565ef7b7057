#pragma once

// The editable address inside the active pill: a QLineEdit that shows the
// owner's text, offers the owner's edit value when it takes focus, hands
// Return to the owner, completes the typed text inline from history, and
// routes presses through the tear-off hook. It knows nothing of tabs: its
// owner passes every behaviour in as Hooks.
//
// An editing session runs from focus-in to focus-out; Escape ends it, Return
// submits and ends it. Completion waits 0.15 s after the last change (timers
// on the executor) and applies only a reply for the text still shown, with
// the caret at its end and no selection or preedit. Main sequence only.

#include <QCoreApplication>
#include <QLineEdit>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/core/main_executor.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/chrome/views/inline_completion.h"
#include "halcyte/chrome/views/tab_tear_off.h"

namespace halcyte {

class HalcyteAddressField final : public QLineEdit {
  Q_DECLARE_TR_FUNCTIONS(HalcyteAddressField)

 public:
  // The press, the field and whether its text is being edited.
  using TearOffHook = std::function<TabTearOff::Outcome(const QMouseEvent& press, QWidget& field, bool editing)>;

  struct Hooks {
    std::function<void(const QString&)> setText;  // the owner's copy of the text
    std::function<void(bool)> setEditing;
    bool centered = true;
    std::function<void()> onFocusConsumed;
    std::function<void()> onBeginEditing;
    std::function<void()> onEndEditing;  // editing ended without a submit
    std::function<std::optional<QString>()> editValue;
    NativeTabBarModel::SuggestionFetch suggestions;  // none: no completion
    std::function<void()> onSubmit;
    std::function<void()> editorClosed;
    TearOffHook tearOff;  // none: an ordinary text field
  };

  static constexpr std::chrono::milliseconds kCompletionDelay{150};
  static constexpr std::chrono::milliseconds kFocusRetry{50};
  static constexpr int kFocusAttempts = 21;

  HalcyteAddressField(MainExecutor& executor, Hooks hooks, QWidget* parent = nullptr);
  ~HalcyteAddressField() override;

  // The owner's arguments changed: new hooks; the owner's text shows unless
  // the user is editing.
  void update(Hooks hooks, const QString& ownerText);
  // Takes keyboard focus once the field is in a shown window, trying every
  // 0.05 s, 21 times at most.
  void focusWhenShown();

  bool isEditing() const { return editing_; }
  bool hasMarkedText() const { return markedText_; }
  // Completion requests made (for tests and diagnostics).
  int completionQueries() const { return queries_; }

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void beginEditing();
  void endEditing();
  void submit();
  void textWasEdited(const QString& text);
  void runCompletion(QString typed, std::int64_t generation);
  void applyReply(const QString& typed, std::int64_t generation, const std::vector<TabBridge::HistoryEntry>& entries);
  void focusAttempt(int attempt);
  Qt::Alignment restingAlignment() const { return hooks_.centered ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter; }

  MainExecutor& executor_;
  Hooks hooks_;
  bool editing_ = false;
  bool didSubmit_ = false;
  bool markedText_ = false;
  bool deleting_ = false;
  bool replaying_ = false;
  bool selectedOnFocus_ = false;  // a press focused the field and selected all
  std::int64_t generation_ = 0;
  int queries_ = 0;
  ScopedTimer completionTimer_;
  ScopedTimer focusTimer_;
  std::shared_ptr<HalcyteAddressField*> alive_;  // held weakly by replies in flight
};

}  // namespace halcyte
