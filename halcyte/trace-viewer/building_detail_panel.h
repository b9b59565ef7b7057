#pragma once

// The strip under the flow graph that describes the selected page: its
// colour, label, host, status and kind of navigation, its URL with the pin
// toggle, its counts, and every sub-request in a list of uniform rows (a
// page may hold thousands).

#include <QWidget>
#include <functional>

#include "halcyte/trace-viewer/iso_layout.h"

class QLabel;
class QListView;
class QStackedLayout;
class QToolButton;

namespace halcyte {

class SubRequestListModel;

class BuildingDetailPanel final : public QWidget {
 public:
  static constexpr int kHeight = 200;

  explicit BuildingDetailPanel(QWidget* parent = nullptr);
  ~BuildingDetailPanel() override;

  // Describes `building`, which stays alive until the next call; `pinned`
  // says whether it carries a pin.
  void setBuilding(const IsoBuilding& building, bool pinned);
  // The pin button was pressed.
  std::function<void()> onTogglePin;

  // For tests: the widgets a user reads.
  QToolButton* pinButton() const { return pin_; }
  QListView* subRequestList() const { return list_; }
  QString countText() const;
  QString headerText() const;

 private:
  QWidget* colourChip_;
  QLabel* label_;
  QLabel* host_;
  QLabel* status_;
  QLabel* postBadge_;
  QLabel* navTypeBadge_;
  QLabel* url_;
  QToolButton* pin_;
  QLabel* subRequestCount_;
  QLabel* floors_;
  QLabel* entry_;
  QStackedLayout* requests_;
  QListView* list_;
  SubRequestListModel* model_;
};

}  // namespace halcyte
