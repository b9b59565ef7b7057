/*
 * Stacks three labels and fills them through setTexts, both at construction and on later changes.
 * Fonts, colours and text formats are set once in the constructor, so new texts touch nothing
 * else. The subtitle is wrapped in HTML for its line spacing, which is why its plain wording is
 * kept separately for reading back.
 */
#include "halcyte/setup/pane_header.h"

#include <QLabel>
#include <QVBoxLayout>

#include "halcyte/window-kit/house_style.h"

namespace halcyte {

PaneHeader::PaneHeader(const QString& eyebrow, const QColor& eyebrowColor, const QString& title,
                       const QString& subtitle, QWidget* parent)
    : QWidget(parent), eyebrow_(new QLabel(this)), title_(new QLabel(this)), subtitle_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  QFont eyebrowFont = SetupStyle::font(11, QFont::DemiBold);
  eyebrowFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  eyebrow_->setFont(eyebrowFont);
  SetupStyle::setTextColor(eyebrow_, eyebrowColor);
  title_->setFont(SetupStyle::font(24, QFont::DemiBold));
  title_->setWordWrap(true);
  subtitle_->setFont(SetupStyle::font(13));
  subtitle_->setWordWrap(true);
  SetupStyle::setTextColor(subtitle_, SetupStyle::secondary(palette()));
  for (auto* label : {eyebrow_, title_}) label->setTextFormat(Qt::PlainText);
  // Rich text only for the subtitle's 2 points between lines.
  subtitle_->setTextFormat(Qt::RichText);
  for (auto* label : {eyebrow_, title_, subtitle_}) layout->addWidget(label);
  setTexts(eyebrow, title, subtitle);
}

void PaneHeader::setTexts(const QString& eyebrow, const QString& title, const QString& subtitle) {
  eyebrow_->setText(eyebrow.toUpper());
  title_->setText(title);
  // Escaped first, so that characters such as < or & show as themselves instead of being read as
  // markup.
  subtitle_->setText(QStringLiteral("<p style=\"margin:0; -qt-line-height-type:line-distance; line-height:2px\">%1</p>")
                        .arg(subtitle.toHtmlEscaped()));
  subtitleText_ = subtitle;
}

// Gives the upper-case form on screen, not the text passed in: "Updating" comes back as
// "UPDATING".
QString PaneHeader::eyebrow() const { return eyebrow_->text(); }
QString PaneHeader::title() const { return title_->text(); }
QString PaneHeader::subtitle() const { return subtitleText_; }

}  // namespace halcyte
