#pragma once

// The 1×1 focus widget that takes the window's keyboard while a CJK input
// method is selected: the host input method composes in it (Qt delivers
// preedit and commit strings as input-method events), and what it produces
// goes to the guest through CJKInputRules. While active it keeps the focus,
// yielding it only to a mouse press and taking it back once the press has
// been delivered. The candidate window is placed below the mouse when it is
// over the VM view, else at the VM view's centre.
//
// The bridge holds it through surface(), which outlives the widget safely:
// a view its window already deleted is simply not in a window.

#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <memory>

#include "BrowserBridges/tabs-input/cjk_input_bridge.h"
#include "halcyte/text-input/cjk_input_rules.h"

namespace halcyte {

class CJKInputView final : public QWidget {
 public:
  // A child of `window` at its top-left corner, serving `vmView`.
  CJKInputView(QWidget* vmView, QWidget* window);

  // What the bridge installs; removing it deletes the view.
  static std::shared_ptr<CJKInputSurface> surface(CJKInputView* view);

  bool isInWindow() const;
  void activate();
  void deactivate();
  void setOnSendMessage(CJKInputSurface::Sender sender) { onSendMessage_ = std::move(sender); }

  bool isActive() const { return isActive_; }
  const CJKInputRules& rules() const { return rules_; }

  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  // The candidate rectangle in global coordinates: width 0, height 20,
  // ending 30 pixels below the mouse over the VM view, else ending at the
  // VM view's centre.
  QRectF candidateRectangle() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool) override { return false; }  // Tab is a key for the guest

 private:
  void send(const CJKInputRules::Messages& messages);

  QPointer<QWidget> vmView_;
  QPointer<QWidget> targetWindow_;
  CJKInputSurface::Sender onSendMessage_;
  CJKInputRules rules_;
  bool isActive_ = false;
};

}  // namespace halcyte
