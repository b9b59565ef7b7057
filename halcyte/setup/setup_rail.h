#pragma once

// The setup window's step rail: the brand row, one row per stage with its
// marker (done, current with a breathing dot, upcoming, failed) and the
// connector to the next row, and the footer line, in white over the brand
// backdrop with three pairs of faint rings. 216 points wide.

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

  void setSteps(std::vector<Step> steps);
  const std::vector<Step>& steps() const { return steps_; }

  static constexpr int railWidth = 216;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<Step> steps_;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace halcyte
