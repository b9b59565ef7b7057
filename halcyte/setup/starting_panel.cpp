/*
 * Builds the whole panel in its constructor: the header across the full width, then a padded
 * column with the title, the explanation and the bar. Nothing is updated later; the panel has no
 * state of its own.
 */
#include "halcyte/setup/starting_panel.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "halcyte/window-kit/brand_header.h"
#include "halcyte/window-kit/brand_progress_bar.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {

StartingPanel::StartingPanel(QWidget* parent) : QWidget(parent) {
  setMinimumWidth(panelWidth);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new BrandHeader(150, 54, this));

  auto* body = new QVBoxLayout;
  body->setContentsMargins(32, 18, 32, 24);
  body->setSpacing(6);
  layout->addLayout(body);

  auto* title = new QLabel(tr("Starting Halcyte"), this);
  QFont titleFont = title->font();
  titleFont.setPixelSize(15);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  title->setAlignment(Qt::AlignHCenter);
  body->addWidget(title);

  auto* line = new QLabel(tr("Starting a fresh VM. Your browser will open in a few seconds."), this);
  QFont lineFont = line->font();
  lineFont.setPixelSize(12);
  line->setFont(lineFont);
  line->setWordWrap(true);
  line->setAlignment(Qt::AlignHCenter);
  SetupStyle::setTextColor(line, SetupStyle::secondary(palette()));
  body->addWidget(line);

  body->addSpacing(12);
  auto* bar = new BrandProgressBar(std::nullopt, 4, this);
  bar->setFixedWidth(120);
  body->addWidget(bar, 0, Qt::AlignHCenter);

  // The wrapped line makes the height depend on the width, so it is measured at 360, the narrowest
  // width allowed; a wider panel needs no more lines. heightForWidth gives -1 when the layout has
  // no such dependence, and the size hint is used then.
  setFixedHeight(heightForWidth(panelWidth) > 0 ? heightForWidth(panelWidth) : sizeHint().height());
}

}  // namespace halcyte
