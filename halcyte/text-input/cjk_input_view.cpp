/*
 * Receives the window's key and input-method events in a tiny focused widget, has CJKInputRules
 * turn them into messages and passes these to the installed sender. Activation sets a flag that
 * makes focusOutEvent() fetch the focus back; deactivation clears it and hands the focus to the VM
 * view. ViewSurface is the handle given to the bridge, and its calls do nothing once the widget is
 * gone.
 */
#include "halcyte/text-input/cjk_input_view.h"

#include <QCursor>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTimer>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

void cjkInputViewDebug(const std::string& message) {
  if (environmentSwitch("HALCYTE_DEBUG_CJK")) logLine("CJKInputView", message);
}

}  // namespace

CJKInputView::CJKInputView(QWidget* vmView, QWidget* window) : QWidget(window), vmView_(vmView), targetWindow_(window) {
  setAttribute(Qt::WA_InputMethodEnabled);
  setFocusPolicy(Qt::StrongFocus);
  setGeometry(0, 0, 1, 1);
  // A child added to a window already on screen stays hidden until shown, and a hidden widget
  // cannot take the focus.
  show();
}

bool CJKInputView::isInWindow() const { return targetWindow_ && parentWidget() == targetWindow_; }

void CJKInputView::activate() {
  isActive_ = true;
  setFocus(Qt::OtherFocusReason);
}

void CJKInputView::deactivate() {
  // Cleared before the focus moves, so that focusOutEvent() does not schedule its return.
  isActive_ = false;
  if (vmView_) vmView_->setFocus(Qt::OtherFocusReason);
}

namespace {

class ViewSurface final : public CJKInputSurface {
 public:
  explicit ViewSurface(CJKInputView* view) : view_(view) {}
  ~ViewSurface() override { remove(); }
  bool isInWindow() const override { return view_ && view_->isInWindow(); }
  void activate() override {
    if (view_) view_->activate();
  }
  void deactivate() override {
    if (view_) view_->deactivate();
  }
  void setOnSendMessage(Sender sender) override {
    if (view_) view_->setOnSendMessage(std::move(sender));
  }
  // Also run by the destructor, so a second call must be harmless: the cleared pointer sees to
  // that. The sender is emptied first, since the view lives on until deleteLater() takes effect
  // and could still get events.
  void remove() override {
    if (!view_) return;
    view_->setOnSendMessage({});
    view_->hide();
    view_->deleteLater();
    view_.clear();
  }

 private:
  QPointer<CJKInputView> view_;
};

}  // namespace

std::shared_ptr<CJKInputSurface> CJKInputView::surface(CJKInputView* view) {
  return std::make_shared<ViewSurface>(view);
}

void CJKInputView::send(const CJKInputRules::Messages& messages) {
  if (!onSendMessage_) return;
  for (const auto& message : messages) onSendMessage_(message);
}

void CJKInputView::keyPressEvent(QKeyEvent* event) {
  cjkInputViewDebug("keyDown: key=" + std::to_string(event->key()) + " text=\"" + event->text().toStdString() +
        "\" hasMarked=" + (rules_.hasComposition() ? "true" : "false"));
  send(rules_.keyPressed({event->key(), event->text(), event->modifiers()}));
  // Accepted even if the rules send nothing; otherwise the key would travel on to the parent
  // widget.
  event->accept();
}

void CJKInputView::keyReleaseEvent(QKeyEvent* event) {
  // A held key produces release and press pairs; dropping the repeated releases leaves repeated
  // rawKeyDown messages and one keyUp at the end.
  if (!event->isAutoRepeat()) send(rules_.keyReleased({event->key(), event->text(), event->modifiers()}));
  event->accept();
}

void CJKInputView::inputMethodEvent(QInputMethodEvent* event) {
  cjkInputViewDebug("inputMethod: preedit=\"" + event->preeditString().toStdString() + "\" commit=\"" +
        event->commitString().toStdString() + "\"");
  send(rules_.inputMethod(event->preeditString(), event->commitString()));
  event->accept();
}

void CJKInputView::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  if (!isActive_) return;
  // A click reaches its target; the keyboard comes back right after it. Any
  // other move of the focus is undone the same way.
  QTimer::singleShot(0, this, [this] {
    // Both conditions are tested again, as the view may have been deactivated or have lost its
    // window since the timer was set.
    if (isActive_ && isInWindow()) setFocus(Qt::OtherFocusReason);
  });
}

QRectF CJKInputView::candidateRectangle() const {
  QPoint mouse = QCursor::pos();
  // With the mouse at (500, 400) over the VM view the anchor is (500, 430) and the rectangle spans
  // y 410 to 430.
  QPoint anchor = mouse + QPoint(0, 30);
  if (vmView_ && vmView_->window()) {
    QRect onScreen(vmView_->mapToGlobal(QPoint(0, 0)), vmView_->size());
    if (!onScreen.contains(mouse)) anchor = onScreen.center();
  }
  // Qt's y grows downwards: the rectangle ends at the anchor.
  return QRectF(anchor.x(), anchor.y() - 20, 0, 20);
}

QVariant CJKInputView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImCursorRectangle: {
      QRectF global = candidateRectangle();
      // Qt wants widget coordinates here; the result usually lies far outside the 1×1 view, which
      // is intended.
      return QRectF(mapFromGlobal(global.topLeft()), global.size());
    }
    case Qt::ImCursorPosition:
    // The view holds no text of its own, so the input method sees an empty field with the cursor
    // at 0.
    case Qt::ImAnchorPosition:
      return 0;
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
      return QString();
    default:
      return QWidget::inputMethodQuery(query);
  }
}

}  // namespace halcyte
