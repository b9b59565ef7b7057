#pragma once

// The setup window's step rail: the brand row, one row per stage with its
// marker (done, current with a breathing dot, upcoming, failed) and the
// connector to the next row, a change of state animating, and the footer
// line, in white over the brand backdrop with three pairs of faint rings.
// 216 points wide.

#include <QCoreApplication>
#include <QString>
#include <QWidget>
#include <vector>

#include "halcyte/setup/setup_model.h"

class QVBoxLayout;

namespace halcyte {

class SetupRail : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(SetupRail)

 public:
  struct Step {
    QString label;
    SetupModel::StepState state;
    bool operator==(const Step&) const = default;
  };

  explicit SetupRail(QWidget* parent = nullptr);

  // New rows rebuild the rail; new states of the same rows animate over 0.3 s.
  void setSteps(std::vector<Step> steps);
  const std::vector<Step>& steps() const { return steps_; }

  static constexpr int railWidth = 216;

  // The label opacity of `row` now, for tests.
  double labelOpacity(std::size_t row) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class StepRow;

  std::vector<Step> steps_;
  std::vector<StepRow*> rows_;
  QVBoxLayout* rowLayout_ = nullptr;
};

}  // namespace halcyte
