#include "halcyte/chrome/views/halcyte_address_field.h"

#include <QApplication>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPointer>
#include <cstdlib>

#include "Platform/core/log.h"
#include "Platform/core/task.h"
#include "Platform/http/url.h"

namespace halcyte {
namespace {

constexpr std::string_view kHalcyteAddressFieldTag = "HistoryCompletion";

// Read at every event, so the switch works without a restart.
bool debugging() { return std::getenv("HALCYTE_DEBUG") != nullptr; }

// The host of a history URL, for the reply line. Typed text never reaches
// the log, not even a part of it: half a URL may be a password.
std::string hostOf(const std::string& url) {
  auto parts = parseURLComponents(url);
  return parts && !parts->host.empty() ? parts->host : "-";
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

HalcyteAddressField::HalcyteAddressField(MainExecutor& executor, Hooks hooks, QWidget* parent)
    : QLineEdit(parent), executor_(executor), hooks_(std::move(hooks)),
      alive_(std::make_shared<HalcyteAddressField*>(this)) {
  setFrame(false);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
  QFont small = font();
  small.setPixelSize(12);
  setFont(small);
  setPlaceholderText(tr("Search or enter URL"));
  setAlignment(restingAlignment());
  setFocusPolicy(hooks_.tearOff ? Qt::TabFocus : Qt::StrongFocus);
  installEventFilter(this);
  connect(this, &QLineEdit::textEdited, this, [this](const QString& text) { textWasEdited(text); });
  connect(this, &QLineEdit::returnPressed, this, [this] { submit(); });
}

HalcyteAddressField::~HalcyteAddressField() { alive_.reset(); }

void HalcyteAddressField::update(Hooks hooks, const QString& ownerText) {
  hooks_ = std::move(hooks);
  // A press may focus the field by itself only when there is no tear-off hook.
  setFocusPolicy(hooks_.tearOff ? Qt::TabFocus : Qt::StrongFocus);
  if (!editing_) {
    setAlignment(restingAlignment());
    if (text() != ownerText) {
      setText(ownerText);
      setCursorPosition(0);  // the start of the address shows, not its end
    }
  }
}

// MARK: Focus and the editing session

void HalcyteAddressField::focusWhenShown() {
  focusTimer_.cancel();
  focusAttempt(0);
}

void HalcyteAddressField::focusAttempt(int attempt) {
  bool shown = isVisible() && window()->windowHandle() != nullptr;
  if (shown) {
    setFocus(Qt::OtherFocusReason);
    if (window()->focusWidget() == this) {
      selectAll();
      if (hooks_.onFocusConsumed) hooks_.onFocusConsumed();
      return;
    }
  }
  if (attempt + 1 >= kFocusAttempts) {
    // A window that keeps refusing counts as served; a field never shown leaves the request pending.
    if (shown && hooks_.onFocusConsumed) hooks_.onFocusConsumed();
    return;
  }
  focusTimer_ = ScopedTimer(executor_, executor_.startTimer(kFocusRetry, [this, attempt] { focusAttempt(attempt + 1); }));
}

void HalcyteAddressField::focusInEvent(QFocusEvent* event) {
  bool resumed = editing_;  // back from a popup or another window: the session goes on
  if (!resumed && hooks_.editValue) {
    if (auto value = hooks_.editValue(); value && !value->isEmpty() && *value != text()) setText(*value);
  }
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QLineEdit::focusInEvent(event);
  if (resumed) return;
  selectAll();
  selectedOnFocus_ = event->reason() == Qt::MouseFocusReason;
  beginEditing();
}

void HalcyteAddressField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // A popup or another window taking the keyboard does not end the edit.
  if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason) return;
  endEditing();
}

void HalcyteAddressField::beginEditing() {
  editing_ = true;
  if (hooks_.setEditing) hooks_.setEditing(true);
  if (hooks_.onBeginEditing) hooks_.onBeginEditing();
}

void HalcyteAddressField::endEditing() {
  if (!editing_ && !didSubmit_) return;
  completionTimer_.cancel();
  ++generation_;
  markedText_ = false;
  if (editing_) {
    editing_ = false;
    if (hooks_.setEditing) hooks_.setEditing(false);
  }
  setAlignment(restingAlignment());
  setCursorPosition(0);
  auto onEnd = hooks_.onEndEditing;
  auto closed = hooks_.editorClosed;
  if (!didSubmit_ && onEnd) onEnd();
  didSubmit_ = false;
  if (closed) closed();
}

void HalcyteAddressField::submit() {
  if (hooks_.setText) hooks_.setText(text());
  didSubmit_ = true;
  if (editing_) {
    editing_ = false;
    if (hooks_.setEditing) hooks_.setEditing(false);
  }
  if (hooks_.onSubmit) hooks_.onSubmit();
  // Return ends the edit, as Escape does; a focus already moved on (the
  // session hands it to the guest display) has ended it.
  if (hasFocus()) {
    clearFocus();
  } else {
    endEditing();
  }
}

void HalcyteAddressField::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && editing_) {
    clearFocus();
    if (editing_) endEditing();  // nothing took the focus
    return;
  }
  // Deletions never ask for completion: the field's own keys tell them.
  deleting_ = event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete ||
              event->matches(QKeySequence::DeleteStartOfWord) || event->matches(QKeySequence::DeleteEndOfWord);
  QLineEdit::keyPressEvent(event);
  deleting_ = false;
}

void HalcyteAddressField::inputMethodEvent(QInputMethodEvent* event) {
  markedText_ = !event->preeditString().isEmpty();
  if (markedText_) {
    completionTimer_.cancel();
    ++generation_;
  }
  QLineEdit::inputMethodEvent(event);
}

// MARK: Presses and tear-off

void HalcyteAddressField::mousePressEvent(QMouseEvent* event) {
  if (editing_ || event->button() != Qt::LeftButton) {
    // The first press of a click that focused the field keeps all selected.
    if (selectedOnFocus_) {
      selectedOnFocus_ = false;
      return;
    }
    QLineEdit::mousePressEvent(event);
    return;
  }
  if (hooks_.tearOff && window()->windowHandle() != nullptr) {
    auto hook = hooks_.tearOff;
    QPointer<HalcyteAddressField> self(this);  // a report during the gesture may rebuild the pill
    auto outcome = hook(*event, *this, false);
    if (!self || outcome.kind == TabTearOff::Outcome::Kind::handled) return;
    setFocus(Qt::OtherFocusReason);
    if (window()->focusWidget() != this) {
      // Refused: clear the window's focus and ask once more.
      if (QWidget* holder = window()->focusWidget()) holder->clearFocus();
      setFocus(Qt::OtherFocusReason);
    }
    selectAll();
    return;
  }
  QLineEdit::mousePressEvent(event);
}

bool HalcyteAddressField::eventFilter(QObject* watched, QEvent* event) {
  // While editing, a press inside the field goes through the tear-off hook first.
  if (watched != this || event->type() != QEvent::MouseButtonPress || !editing_ || !hooks_.tearOff || replaying_) {
    return QLineEdit::eventFilter(watched, event);
  }
  auto* press = static_cast<QMouseEvent*>(event);
  if (press->button() != Qt::LeftButton || !rect().contains(press->position().toPoint())) return false;
  auto hook = hooks_.tearOff;
  QPointer<HalcyteAddressField> self(this);
  auto outcome = hook(*press, *this, true);
  using Kind = TabTearOff::Outcome::Kind;
  if (!self || outcome.kind == Kind::handled) return true;
  // The press goes on, then what the gesture collected, in its order.
  replaying_ = true;
  QLineEdit::mousePressEvent(press);
  if (outcome.kind == Kind::passThrough) {
    for (const auto& move : outcome.moves) QLineEdit::mouseMoveEvent(move.get());
  } else if (outcome.release) {
    QLineEdit::mouseReleaseEvent(outcome.release.get());
  }
  replaying_ = false;
  return true;
}

// MARK: Completion

void HalcyteAddressField::textWasEdited(const QString& typed) {
  completionTimer_.cancel();
  ++generation_;
  FieldEditState state{typed, markedText_, hasSelectedText(), cursorPosition(), deleting_};
  if (debugging()) {
    logErrorLine(kHalcyteAddressFieldTag, "entry length=" + std::to_string(typed.size()) + " marked=" + flag(state.hasMarkedText) + " selection=" + flag(state.hasSelection) +
                           " caret=" + std::to_string(state.cursorPosition) + " fetch=" + flag(bool(hooks_.suggestions)) +
                           " deletion=" + flag(state.deletion));
  }
  if (hooks_.setText) hooks_.setText(typed);
  if (!editing_ || !completionAllowed(state) || !hooks_.suggestions) return;
  if (debugging()) logErrorLine(kHalcyteAddressFieldTag, "schedule length=" + std::to_string(typed.size()));
  std::int64_t generation = generation_;
  completionTimer_ = ScopedTimer(executor_, executor_.startTimer(kCompletionDelay, [this, typed, generation] {
    completionTimer_ = ScopedTimer();
    runCompletion(typed, generation);
  }));
}

void HalcyteAddressField::runCompletion(QString typed, std::int64_t generation) {
  ++queries_;
  std::weak_ptr<HalcyteAddressField*> alive = alive_;
  auto query = hooks_.suggestions(typed.toStdString());
  spawn(std::move(query), [alive, typed, generation](std::optional<std::vector<TabBridge::HistoryEntry>> entries,
                                                     std::exception_ptr) {
    auto field = alive.lock();
    if (!field) return;
    (*field)->applyReply(typed, generation, entries.value_or(std::vector<TabBridge::HistoryEntry>{}));
  });
}

void HalcyteAddressField::applyReply(const QString& typed, std::int64_t generation,
                                     const std::vector<TabBridge::HistoryEntry>& entries) {
  bool current = generation == generation_ && editing_ && text() == typed && !markedText_ && !hasSelectedText() &&
                 cursorPosition() == typed.size();
  std::vector<QString> urls;
  urls.reserve(entries.size());
  for (const auto& entry : entries) urls.push_back(QString::fromStdString(entry.url));
  auto completion = current ? inlineCompletion(typed, urls) : std::nullopt;
  if (debugging()) {
    std::string host = "-";
    if (completion) {
      for (const auto& entry : entries) {
        if (inlineCompletion(typed, {QString::fromStdString(entry.url)}) == completion) {
          host = hostOf(entry.url);
          break;
        }
      }
    }
    logErrorLine(kHalcyteAddressFieldTag, "reply count=" + std::to_string(entries.size()) + " current=" + flag(current) +
                           " generation=" + std::to_string(generation_) + "/" + std::to_string(generation) +
                           " length=" + std::to_string(text().size()) + " completed=" + flag(completion.has_value()) +
                           " host=" + host);
  }
  if (!completion) return;
  setText(completion->text);
  setSelection(completion->selectionStart, completion->selectionLength);
  if (hooks_.setText) hooks_.setText(completion->text);
}

}  // namespace halcyte
