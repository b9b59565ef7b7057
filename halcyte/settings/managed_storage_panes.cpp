// The Managed Profile pane (enrolment form, enrolment cards, assigned
// profiles, sync) and the Storage pane (disk usage, location, reset).

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QDateTime>
#include <QUrl>
#include <QVBoxLayout>

#include "halcyte/settings/settings_panes.h"
#include "halcyte/window-kit/activity_indicators.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/profile_text.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {

using namespace SettingsRows;

namespace {

constexpr const char* kEnterprisePage = "https://halcyte.app/enterprise";

// Empties a layout so that it can be filled again. Taking an item does not touch its widget, so
// the widget is hidden at once and deleted when control is back in the event loop; a redraw
// reached from a button's own click then does not destroy that button during its signal. Nested
// layouts are emptied first, because deleting a layout leaves its widgets behind.
void clear(QLayout* layout) {
  while (auto* item = layout->takeAt(0)) {
    if (auto* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    if (auto* inner = item->layout()) clear(inner);
    delete item;
  }
}

// Cuts the time to whole seconds, so 12.9 s after the epoch counts as 12, and formats it in local
// time with the short form of the default locale.
QString lastSyncText(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  QLocale locale;
  return locale.toString(QDateTime::fromSecsSinceEpoch(seconds), QLocale::ShortFormat);
}

// Builds one card from a snapshot of an enrolment. The card has no refresh of its own:
// enrolledList discards it and builds a new one when its key changes, and switches the Unenroll
// button on and off from outside.
QWidget* enrollmentCard(SettingsModel& model, const InstallIdentity& identity) {
  auto* content = new QWidget;
  auto* layout = stackedColumn(content, 4);
  auto* top = new QHBoxLayout;
  top->addWidget(label(QString::fromStdString(identity.orgSlug), TextStyle::headline));
  top->addStretch();
  auto* unenroll = new QPushButton(settingsText("Unenroll…"));
  // enrolledList looks the buttons up by this name to disable them during a sync, so the two
  // strings must match.
  unenroll->setObjectName("unenroll");
  unenroll->setFont(font(TextStyle::callout));
  // The id is copied into the lambda because identity refers to an element of the caller's list,
  // which is gone by the time of a click.
  std::string installId = identity.installId;
  QObject::connect(unenroll, &QPushButton::clicked, unenroll, [&model, installId] { model.requestUnenroll(installId); });
  top->addWidget(unenroll);
  layout->addLayout(top);
  layout->addWidget(row("User", QString::fromStdString(identity.userEmail)));
  layout->addWidget(row("Device", QString::fromStdString(identity.deviceName)));
  layout->addWidget(row("Server", QString::fromStdString(identity.serverURL)));
  if (model.state()) {
    // The time belongs to the application state and not to one enrolment, so each card shows the
    // same one. With no time reported, the row is left out.
    if (auto synced = model.state()->managedLastSyncedAt()) layout->addWidget(row("Last sync", lastSyncText(*synced)));
  }
  auto* card = box(content);
  card->setObjectName("enrollmentCard");
  static_cast<QVBoxLayout*>(card->layout())->setContentsMargins(10, 10, 10, 10);
  return card;
}

// Builds the form once and keeps it current through a refresh callback on the pane. The two fields
// read and write the model, so Enroll passes no arguments: enrollTapped works from what the model
// holds. Whether the button is enabled, busy or followed by an error is likewise read from the
// model on each refresh.
QWidget* entryForm(SettingsPane& pane) {
  auto& model = pane.model();
  auto* form = new QWidget;
  form->setObjectName("enrollEntry");
  auto* layout = stackedColumn(form, 8);
  layout->addWidget(label(settingsText("Not enrolled."), TextStyle::headline));
  auto* about = description(settingsText("Your administrator will give you a 6-word enrollment code (e.g. %1). Paste "
                                         "it below to receive your managed profile.")
                                .arg("<code>maple-river-stone-lamp-cloud-seven</code>"));
  about->setTextFormat(Qt::RichText);
  layout->addWidget(about);
  auto* fields = new QWidget;
  auto* fieldsLayout = stackedColumn(fields, 6);
  fieldsLayout->addWidget(label(settingsText("Enrollment Code"), TextStyle::headline));
  auto* code = textField(
      pane, [&model] { return model.enrollCode(); }, [&model](const std::string& text) { model.setEnrollCode(text); },
      true);
  code->setObjectName("enrollCode");
  code->setPlaceholderText(settingsText("six-word-enrollment-code"));
  code->setMaximumWidth(420);
  fieldsLayout->addWidget(code);
  fieldsLayout->addSpacing(6);
  fieldsLayout->addWidget(label(settingsText("Server URL (optional)"), TextStyle::headline));
  auto* server = textField(
      pane, [&model] { return model.managedServerURL(); },
      [&model](const std::string& text) { model.setManagedServerURL(text); }, true);
  server->setObjectName("managedServer");
  server->setMaximumWidth(420);
  // The host's function may be empty, and calling an empty std::function throws; in that case the
  // field gets no placeholder.
  if (model.host().managedDefaultServerURL) {
    server->setPlaceholderText(QString::fromStdString(model.host().managedDefaultServerURL()));
  }
  fieldsLayout->addWidget(server);
  fieldsLayout->addSpacing(6);
  auto* actions = new QHBoxLayout;
  auto* enroll = new QPushButton(settingsText("Enroll"));
  enroll->setObjectName("enroll");
  // The refresh blanks the text while an enrolment runs, and this minimum keeps the button from
  // shrinking with it.
  enroll->setMinimumWidth(80);
  enroll->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* spinner = new MiniSpinner(enroll);
  spinner->resize(12, 12);
  spinner->hide();
  QObject::connect(enroll, &QPushButton::clicked, enroll, [&model] { model.enrollTapped(); });
  actions->addWidget(enroll);
  auto* error = label(QString(), TextStyle::caption);
  error->setObjectName("enrollError");
  error->setWordWrap(true);
  SetupStyle::setTextColor(error, SettingsColors::named("red", error->palette()));
  actions->addWidget(error, 1);
  fieldsLayout->addLayout(actions);
  layout->addWidget(fields);
  pane.onRefresh([&model, enroll, spinner, error] {
    enroll->setEnabled(model.enrollEnabled());
    enroll->setText(model.enrollInFlight() ? QString() : settingsText("Enroll"));
    spinner->setVisible(model.enrollInFlight());
    // The spinner is a child of the button but in no layout, so it is centred by hand: on a button
    // 80 wide, the 12-wide spinner goes to x = 34.
    spinner->move((enroll->width() - spinner->width()) / 2, (enroll->height() - spinner->height()) / 2);
    error->setVisible(model.enrollError().has_value());
    error->setText(QString::fromStdString(model.enrollError().value_or("")));
  });
  return form;
}

// Sets up two columns that stay in place, one for cards and one for assigned profiles, and lets
// the refresh refill them. Sync Now, its spinner and the Unenroll buttons are updated on each
// refresh, while the columns are rebuilt only when a text key made from their contents differs
// from the last one drawn. This spares the widgets on refreshes that change nothing shown.
QWidget* enrolledList(SettingsPane& pane) {
  auto& model = pane.model();
  auto* list = new QWidget;
  list->setObjectName("enrolledList");
  auto* layout = stackedColumn(list, 20);
  auto* cards = new QWidget;
  auto* cardsLayout = stackedColumn(cards, 12);
  layout->addWidget(cards);
  layout->addWidget(settingsDivider());
  auto* assigned = new QWidget;
  auto* assignedLayout = stackedColumn(assigned, 6);
  layout->addWidget(assigned);
  layout->addWidget(settingsDivider());
  auto* buttons = new QHBoxLayout;
  auto* sync = new QPushButton(settingsText("Sync Now"));
  sync->setObjectName("syncNow");
  auto* spinner = new MiniSpinner(sync);
  spinner->resize(12, 12);
  spinner->hide();
  QObject::connect(sync, &QPushButton::clicked, sync, [&model] { model.syncNow(); });
  auto* another = new QPushButton(settingsText("Enroll Another…"));
  another->setObjectName("enrollAnother");
  QObject::connect(another, &QPushButton::clicked, another, [&model] { model.enrollAnother(); });
  buttons->addWidget(sync);
  buttons->addWidget(another);
  buttons->addStretch();
  layout->addLayout(buttons);

  // The cards and the assigned profiles are drawn afresh when what they show
  // changes. While a sync runs, neither Sync Now nor any Unenroll is enabled.
  auto shown = std::make_shared<std::string>("\x01");
  pane.onRefresh([&model, cards, cardsLayout, assignedLayout, sync, spinner, shown] {
    sync->setEnabled(!model.syncInFlight());
    sync->setText(model.syncInFlight() ? QString() : settingsText("Sync Now"));
    spinner->setVisible(model.syncInFlight());
    spinner->move((sync->width() - spinner->width()) / 2, (sync->height() - spinner->height()) / 2);
    auto enableUnenroll = [&model, cards] {
      for (auto* unenroll : cards->findChildren<QPushButton*>("unenroll")) unenroll->setEnabled(!model.syncInFlight());
    };
    // The sync flag is not part of the key, so existing buttons have to be switched here, before
    // either early return.
    enableUnenroll();
    if (!model.state()) return;
    auto enrollments = model.enrollments();
    auto managed = model.managedProfiles();
    // What is drawn below must feed this key, or a change in it would stay off the screen. One
    // character closes each entry and another divides the sections, which keeps neighbouring parts
    // apart. Renaming an assigned profile from Work to Office changes the key and so redraws both
    // columns, cards included.
    std::string key;
    for (const auto& e : enrollments) key += e.encoded() + '\x1f';
    key += '\x1e' + model.state()->managedSyncStatus() + '\x1e' + model.unenrollError().value_or("") + '\x1e';
    if (auto synced = model.state()->managedLastSyncedAt()) key += std::to_string(synced->time_since_epoch().count());
    for (const auto& p : managed) key += p.id + p.name + '\x1f';
    if (key == *shown) return;
    *shown = key;
    clear(cardsLayout);
    for (const auto& identity : enrollments) cardsLayout->addWidget(enrollmentCard(model, identity));
    // New buttons start enabled, so a rebuild during a sync has to disable them again.
    enableUnenroll();
    if (auto status = model.state()->managedSyncStatus(); !status.empty()) {
      auto* line = label(QString::fromStdString(status), TextStyle::caption);
      line->setObjectName("syncStatus");
      SetupStyle::setTextColor(line, SetupStyle::secondary(line->palette()));
      cardsLayout->addWidget(line);
    }
    if (auto failure = model.unenrollError()) {
      auto* line = label(settingsText("Could not unenroll: %1").arg(QString::fromStdString(*failure)), TextStyle::caption);
      line->setObjectName("unenrollError");
      line->setWordWrap(true);
      SetupStyle::setTextColor(line, SettingsColors::named("red", line->palette()));
      cardsLayout->addWidget(line);
    }
    clear(assignedLayout);
    assignedLayout->addWidget(label(settingsText("Assigned profiles"), TextStyle::headline));
    if (managed.empty()) {
      assignedLayout->addWidget(description(settingsText("No managed profiles are currently assigned.")));
    }
    for (const auto& profile : managed) {
      auto* entry = new QWidget;
      auto* entryLayout = new QHBoxLayout(entry);
      entryLayout->setContentsMargins(0, 0, 0, 0);
      entryLayout->setSpacing(6);
      auto* lock = new QLabel(entry);
      lock->setPixmap(Symbols::pixmap("lock.fill", SetupStyle::secondary(entry->palette()), 10, 2));
      entryLayout->addWidget(lock);
      auto* name = middleElidedLabel(ProfileText::singleLine(QString::fromStdString(profile.name)), entry);
      name->setFont(font(TextStyle::body));
      entryLayout->addWidget(name, 1);
      entry->setObjectName("assignedProfile");
      assignedLayout->addWidget(entry);
    }
  });
  return list;
}

}  // namespace

// Builds both bodies up front, the form and the list, and shows one of them at a time by the
// model's enrolled flag. Each body registers its own refresh, whichever is visible, so switching
// between them needs no rebuild.
SettingsPane* makeManagedPane(SettingsModel& model) {
  auto* pane = new SettingsPane(model);
  auto* header = new QWidget;
  auto* headerLayout = stackedColumn(header, 2);
  headerLayout->addWidget(sectionHeader(settingsText("Managed Profile"),
                                        settingsText("Enterprise-provisioned profile delivered from a Halcyte control "
                                                     "plane")));
  QUrl page(kEnterprisePage);
  auto* link = label(settingsText("More details at ") + page.host() + page.path(), TextStyle::caption);
  link->setObjectName("enterpriseLink");
  SetupStyle::setTextColor(link, link->palette().color(QPalette::Link));
  link->setCursor(Qt::PointingHandCursor);
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  link->setText(QStringLiteral("<a href=\"%1\" style=\"text-decoration:none\">%2</a>")
                    .arg(page.toString(), (settingsText("More details at ") + page.host() + page.path()).toHtmlEscaped()));
  link->setTextFormat(Qt::RichText);
  // With this on, QLabel would open the page itself and not emit linkActivated, so the handler
  // below would not run.
  link->setOpenExternalLinks(false);
  QObject::connect(link, &QLabel::linkActivated, link, [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
  headerLayout->addWidget(link);
  pane->add(header);
  auto* entry = entryForm(*pane);
  auto* enrolled = enrolledList(*pane);
  pane->add(entry);
  pane->add(enrolled);
  pane->onRefresh([&model, entry, enrolled] {
    entry->setVisible(!model.enrolled());
    enrolled->setVisible(model.enrolled());
  });
  return pane;
}

// The disk figure follows refreshes, while the storage path is read once as the pane is built. The
// reset button deletes nothing itself and hands the request to the model.
SettingsPane* makeStoragePane(SettingsModel& model) {
  auto* pane = new SettingsPane(model);
  pane->add(sectionHeader(settingsText("Storage"), settingsText("Disk usage and base image management")));
  auto* usage = new QWidget;
  auto* usageLayout = stackedColumn(usage, 8);
  usageLayout->addWidget(label(settingsText("Disk Usage"), TextStyle::headline));
  usageLayout->addWidget(description(settingsText("Total disk space used by the base image and all profile data.")));
  auto* figure = new QLabel;
  figure->setObjectName("diskUsage");
  figure->setFont(SetupStyle::font(15, QFont::Bold));
  usageLayout->addWidget(figure);
  pane->onRefresh([&model, figure] { figure->setText(QString::fromStdString(model.diskUsage())); });
  pane->add(usage);
  pane->add(settingsDivider());

  auto* location = new QWidget;
  auto* locationLayout = stackedColumn(location, 8);
  locationLayout->addWidget(label(settingsText("Storage Location"), TextStyle::headline));
  auto* path = middleElidedLabel(QString::fromStdString(model.storagePath()));
  path->setObjectName("storagePath");
  path->setFont(SetupStyle::monospacedFont(11));
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  SetupStyle::setTextColor(path, SetupStyle::secondary(path->palette()));
  locationLayout->addWidget(path);
  pane->add(location);
  pane->add(settingsDivider());

  auto* reset = new QWidget;
  auto* resetLayout = stackedColumn(reset, 8);
  resetLayout->addWidget(label(settingsText("Reset"), TextStyle::headline));
  resetLayout->addWidget(description(settingsText("Delete the Linux base image. You’ll need to run the initial setup "
                                                  "again. This does not delete your profile data or settings.")));
  // Qt reads a single ampersand in button text as the mark of a shortcut key, so it is doubled to
  // show as one.
  auto* button = new QPushButton(settingsText("Delete Base Image & Reset…").replace("&", "&&"));
  button->setObjectName("resetBaseImage");
  button->setFont(font(TextStyle::callout));
  QObject::connect(button, &QPushButton::clicked, button, [&model] { model.requestReset(); });
  resetLayout->addWidget(button, 0, Qt::AlignLeft);
  pane->add(reset);
  return pane;
}

}  // namespace halcyte
