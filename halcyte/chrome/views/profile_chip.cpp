/*
 * Shows the current profile as a painted capsule and offers a menu of profile actions. Name,
 * colour and managed state are read from the model on each use, so nothing is cached except the
 * menu, which refresh and the menu's aboutToShow signal both rebuild. The choice of profile for
 * new windows lives in the stored defaults; the other actions call back into the model.
 */
#include "halcyte/chrome/views/profile_chip.h"

#include <QMenu>
#include <QPainter>

#include "halcyte/chrome/views/chrome_palette.h"
#include "halcyte/chrome/views/chrome_symbols.h"
#include "halcyte/chrome/views/profile_swatch.h"

namespace halcyte {
namespace {

constexpr const char* kLaunchProfileKey = "launch.defaultProfileID";

// Shared by sizeHint and paintEvent, which must measure the name with the same font or the chip
// would not fit its text.
QFont nameFont(QFont font) {
  font.setPixelSize(12);
  font.setWeight(QFont::Medium);
  return font;
}

}  // namespace

ProfileChip::ProfileChip(ChromeContext& context, QWidget* parent)
    : QToolButton(parent), context_(context), menu_(new QMenu(this)) {
  setPopupMode(QToolButton::InstantPopup);
  setMenu(menu_);
  setFocusPolicy(Qt::NoFocus);
  // The stored default can change without a model notification, so the check mark is worked out
  // afresh each time the menu opens.
  connect(menu_, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
  refresh();
}

ProfileChip::~ProfileChip() = default;

QString ProfileChip::name() const {
  return QString::fromStdString(context_.model.profileName().value_or(std::string()));
}

// False without a profile id, even when the stored text is empty too.
bool ProfileChip::opensNewWindows() const {
  auto id = context_.model.profileID();
  auto stored = context_.environment.defaults.stringValue(kLaunchProfileKey).value_or(std::string());
  return id && id->string() == stored;  // character for character: a lower-case copy reads as off
}

void ProfileChip::setOpensNewWindows(bool on) {
  auto id = context_.model.profileID();
  // Switching off, or having no profile id, stores an empty string, which clears the choice
  // whichever profile it named.
  context_.environment.defaults.set(kLaunchProfileKey, on && id ? id->string() : std::string());
}

QString ProfileChip::iconSymbol() const { return context_.model.profileIsManaged() ? "lock.shield.fill" : "person.fill"; }

QColor ProfileChip::iconColor() const {
  auto color = context_.model.profileColor();
  return color ? ProfileSwatch::color(*color, ProfileSwatch::isDark(palette())) : ChromePalette::secondary(palette());
}

void ProfileChip::refresh() {
  //: Tooltip of the profile chip
  setToolTip(tr("Profile: %1").arg(name()));
  setAccessibleName(name());
  rebuildMenu();
  // The name sets the width, so the surrounding layout has to ask for sizeHint again.
  updateGeometry();
  update();
}

void ProfileChip::rebuildMenu() {
  NativeTabBarModel& model = context_.model;
  menu_->clear();
  // Turns a model getter into a click handler. The callback is copied before it runs, so it stays
  // valid even if the model's own is replaced during the call; an empty one is skipped.
  auto call = [&model](const NativeTabBarModel::Action& (NativeTabBarModel::*callback)() const) {
    return [&model, callback] {
      if (auto action = (model.*callback)()) action();  // read when chosen
    };
  };
  QString profile = name();
  //: Profile menu: show the profile chooser to open another profile in a new window
  connect(menu_->addAction(tr("Open a Different Profile…")), &QAction::triggered, this,
          call(&NativeTabBarModel::onOpenDifferentProfile));
  menu_->addSeparator();
  if (model.profileID()) {
    //: Profile menu: make the current profile the one new windows open with
    QAction* toggle = menu_->addAction(tr("Open New Windows with “%1”").arg(profile));
    toggle->setCheckable(true);
    // Set before the signal is connected; otherwise building the menu would itself write the
    // default.
    toggle->setChecked(opensNewWindows());
    connect(toggle, &QAction::toggled, this, [this](bool on) { setOpensNewWindows(on); });
    menu_->addSeparator();
  }
  connect(menu_->addAction(tr("Manage Profiles…")), &QAction::triggered, this, call(&NativeTabBarModel::onManageProfiles));
  QString edit = model.profileIsManaged()
                     //: Profile menu: read-only settings of a managed profile
                     ? tr("View “%1” Settings…").arg(profile)
                     //: Profile menu: edit the current profile
                     : tr("Edit “%1”…").arg(profile);
  connect(menu_->addAction(edit), &QAction::triggered, this, call(&NativeTabBarModel::onEditProfile));
  //: Profile menu: delete the current profile
  QAction* remove = menu_->addAction(tr("Delete “%1”…").arg(profile));
  // A managed profile cannot be deleted: the entry stays in the menu but is disabled.
  remove->setEnabled(!model.profileIsManaged());
  connect(remove, &QAction::triggered, this, call(&NativeTabBarModel::onDeleteProfile));
}

// The fixed parts add up to 49, so a name 60 wide gives a chip of 109. paintEvent steps through
// the same numbers, and the two must change together.
QSize ProfileChip::sizeHint() const {
  QFontMetrics metrics(nameFont(font()));
  // Padding, icon, gap, name, gap, chevron, padding; never truncated.
  return {10 + 11 + 5 + metrics.horizontalAdvance(name()) + 5 + 8 + 10, 24};
}

void ProfileChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF all(rect());
  painter.setPen(Qt::NoPen);
  painter.setBrush(ChromePalette::grayFill());
  painter.drawRoundedRect(all, all.height() / 2, all.height() / 2);
  // `x` runs from left to right: icon at 10, name at 26, chevron 5 after the name. With a name 60
  // wide the chevron covers 91 to 99, leaving the 10 of padding.
  double x = 10;
  double middle = all.height() / 2;
  ChromeSymbols::paint(painter, iconSymbol(), QRectF(x, middle - 5.5, 11, 11), iconColor());
  x += 11 + 5;
  painter.setFont(nameFont(font()));
  painter.setPen(ChromePalette::primary(palette()));
  int nameWidth = painter.fontMetrics().horizontalAdvance(name());
  // The extra 1 is slack for the text box only; the chevron's position is worked out from
  // nameWidth without it.
  painter.drawText(QRectF(x, 0, nameWidth + 1, all.height()), Qt::AlignLeft | Qt::AlignVCenter, name());
  x += nameWidth + 5;
  ChromeSymbols::paint(painter, "chevron.down", QRectF(x, middle - 4, 8, 8), ChromePalette::secondary(palette()));
}

}  // namespace halcyte
