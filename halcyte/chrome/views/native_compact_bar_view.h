#pragma once

// The one row of native chrome: from the leading end the profile chip (while
// the model has a profile name), Back and Forward; the tab strip with one
// pill per tab; New tab and Share. The side groups sit in frames of one
// width, the wider of their natural widths, so the strip stays centred;
// every row shares its width by the row rule (RowRuleLayout). Re-renders
// only on the model properties it reads, so an unchanged report repaints
// nothing.

#include <QCoreApplication>
#include <QWidget>
#include <map>
#include <string>

#include "halcyte/chrome/views/chrome_context.h"

class QMenu;

namespace halcyte {

class ProfileChip;
class RowRuleLayout;
class SymbolButton;

class NativeCompactBarView final : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(NativeCompactBarView)

 public:
  static constexpr int kHeight = 30;

  explicit NativeCompactBarView(ChromeContext& context, QWidget* parent = nullptr);
  ~NativeCompactBarView() override;

  // The pill of `tabID` (an ActiveTabPill or an InactiveTabPill), or none.
  QWidget* pill(const std::string& tabID) const;
  QWidget& tabStrip() const { return *strip_; }
  QWidget& leadingFrame() const { return *leadingFrame_; }
  QWidget& trailingFrame() const { return *trailingFrame_; }
  ProfileChip* profileChip() const { return chip_; }
  SymbolButton& backButton() const { return *back_; }
  SymbolButton& forwardButton() const { return *forward_; }
  SymbolButton& newTabButton() const { return *newTab_; }
  SymbolButton& shareButton() const { return *share_; }
  // The Share menu ("Copy Link", "Email Link…") for the active tab's URL.
  QMenu& shareMenu() const { return *shareMenu_; }
  // The URL Share offers: the active tab's, or "about:blank" when it does not parse.
  QString shareURL() const;

  QSize sizeHint() const override;

 private:
  void modelChanged(NativeTabBarModel::Property property);
  void syncPills();
  void updateButtons();
  void updateSideWidths();
  void updateTearing();
  bool eventFilter(QObject* watched, QEvent* event) override;

  ChromeContext& context_;
  NativeTabBarModel::ObserverID observer_ = 0;
  RowRuleLayout* row_;
  QWidget* leadingFrame_;
  QWidget* leadingGroup_;
  QWidget* trailingFrame_;
  QWidget* trailingGroup_;
  QWidget* strip_;
  RowRuleLayout* stripRow_;
  ProfileChip* chip_ = nullptr;
  SymbolButton* back_;
  SymbolButton* forward_;
  SymbolButton* newTab_;
  SymbolButton* share_;
  QMenu* shareMenu_;
  std::map<std::string, QWidget*> pills_;
  int leadingWidth_ = 0;
  int trailingWidth_ = 0;
};

}  // namespace halcyte
