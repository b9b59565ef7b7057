#pragma once

// The top of every setup pane: a small upper-case eyebrow in its colour, the
// title and one or two sentences under it.

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace halcyte {

class PaneHeader : public QWidget {
 public:
  PaneHeader(const QString& eyebrow, const QColor& eyebrowColor, const QString& title, const QString& subtitle,
             QWidget* parent = nullptr);

  void setTexts(const QString& eyebrow, const QString& title, const QString& subtitle);

  QString eyebrow() const;
  QString title() const;
  QString subtitle() const;

 private:
  QLabel* eyebrow_;
  QLabel* title_;
  QLabel* subtitle_;
  QString subtitleText_;
};

}  // namespace halcyte
