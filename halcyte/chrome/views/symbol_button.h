#pragma once

// A plain, borderless button whose label is one chrome symbol centred in
// its frame, in the palette's text colour (dimmed while disabled).

#include <QAbstractButton>

namespace halcyte {

class SymbolButton final : public QAbstractButton {
 public:
  // `frame` points square, the symbol `symbolSize` points, drawn at `opacity`.
  SymbolButton(QString symbol, int frame, double symbolSize, double opacity = 1.0, QWidget* parent = nullptr);
  const QString& symbol() const { return symbol_; }
  QSize sizeHint() const override { return {frame_, frame_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  int frame_;
  double symbolSize_;
  double opacity_;
};

}  // namespace halcyte
