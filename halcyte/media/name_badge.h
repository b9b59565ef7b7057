#pragma once

// A name above a job title, like a news caption, over a camera preview:
// the name in white on red, the title in black on white, each row its own
// width (at least 4 f) and aligned to the leading edge, rounded by 0.1 f
// with a shadow. A row whose text is empty is left out. Main thread.

#include <QImage>
#include <QWidget>
#include <string>

class QPainter;

namespace halcyte {

class NameBadge final : public QWidget {
 public:
  explicit NameBadge(QWidget* parent = nullptr);

  void setContent(const std::string& name, const std::string& title, double fontSize, const std::string& fontFamily);
  void setMirrored(bool mirrored);

  // The badge itself, without the room kept around it for its shadow.
  QSizeF badgeSize() const;
  int shadowMargin() const { return contentsMargins().left(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void draw(QPainter& painter);
  QImage cache_;

 private:
  struct Row {
    QFont font;
    QString text;
    QSizeF size{0, 0};  // an empty row takes no room
  };
  Row nameRow() const;
  Row titleRow() const;

  std::string name_, title_;
  double fontSize_ = 8;
  std::string fontFamily_ = "Helvetica Neue";
  bool mirrored_ = false;
};

}  // namespace halcyte
