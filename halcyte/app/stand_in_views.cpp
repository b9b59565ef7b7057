/*
 * Builds three plain widgets: a form for the webcam effect texts, a table of socket services that
 * reloads every second, and a consent page for Cloudflare WARP. Choices leave through the
 * callbacks given to the constructors, and an empty callback is skipped. The form keeps its own
 * copy of the effects and hands out the whole value on each edit, while the table asks its
 * provider afresh each time. No button closes its widget here, so that is left to the callback.
 */
#include "halcyte/app/stand_in_views.h"

#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "halcyte/app/app_state.h"

namespace halcyte {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString qtr(const char* key) { return QString::fromStdString(AppState::tr(key)); }

QLabel* wrapped(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The connections use `parent` as their context, so they end with it and the callbacks cannot run
// after it is destroyed.
QDialogButtonBox* acceptDecline(QWidget* parent, const QString& accept, const QString& decline,
                                std::function<void()> onAccept, std::function<void()> onDecline) {
  auto* buttons = new QDialogButtonBox(parent);
  QPushButton* yes = buttons->addButton(accept, QDialogButtonBox::AcceptRole);
  QPushButton* no = buttons->addButton(decline, QDialogButtonBox::RejectRole);
  yes->setDefault(true);
  QObject::connect(yes, &QPushButton::clicked, parent, [onAccept = std::move(onAccept)] {
    if (onAccept) onAccept();
  });
  QObject::connect(no, &QPushButton::clicked, parent, [onDecline = std::move(onDecline)] {
    if (onDecline) onDecline();
  });
  return buttons;
}

}  // namespace

StandInWebcamEffectsView::StandInWebcamEffectsView(WebcamEffects effects,
                                                   std::function<void(WebcamEffects)> onEffectsChanged,
                                                   std::function<void()> onDismiss)
    : effects_(std::move(effects)) {
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // The member pointer lets one helper bind any text field of the effects: it both fills the edit
  // and says where typed text goes.
  auto field = [&](const QString& label, std::string WebcamEffects::*member) {
    auto* edit = new QLineEdit(q(effects_.*member), this);
    form->addRow(label, edit);
    // textEdited fires for the user's typing but not for setText(), so filling a field from code
    // would not call back. Typing "Bo" reports twice, with "B" and then "Bo". The callback is
    // copied, not moved, because each field needs its own.
    connect(edit, &QLineEdit::textEdited, this, [this, member, onEffectsChanged](const QString& text) {
      effects_.*member = text.toStdString();
      if (onEffectsChanged) onEffectsChanged(effects_);
    });
  };
  field(qtr("Name"), &WebcamEffects::displayName);
  field(qtr("Title"), &WebcamEffects::displayTitle);
  field(qtr("City"), &WebcamEffects::cityName);
  layout->addLayout(form);
  layout->addStretch();
  auto* done = new QPushButton(qtr("Done"), this);
  connect(done, &QPushButton::clicked, this, [onDismiss = std::move(onDismiss)] {
    if (onDismiss) onDismiss();
  });
  layout->addWidget(done, 0, Qt::AlignRight);
}

StandInVsockDiagnosticView::StandInVsockDiagnosticView(std::function<std::vector<SessionDiagnostic>()> sessionProvider)
    : provider_(std::move(sessionProvider)) {
  auto* layout = new QVBoxLayout(this);
  // Starts with no rows; the header order below must match the column numbers that refresh()
  // writes to.
  table_ = new QTableWidget(0, 4, this);
  table_->setHorizontalHeaderLabels({qtr("Window"), qtr("Service"), qtr("Port"),
                                     qtr("State")});
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(table_);
  // Owned by the view, so the polling stops when the view is destroyed.
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] { refresh(); });
  timer->start(1000);
  // The first timeout comes only after 1000 ms, so the table is filled once by hand.
  refresh();
}

void StandInVsockDiagnosticView::refresh() {
  // Rows are rebuilt from nothing, which also deletes the old items; a selection does not survive
  // a refresh. Without a provider the table stays empty.
  table_->setRowCount(0);
  if (!provider_) return;
  for (auto& session : provider_()) {
    auto add = [&](const QString& service, const QString& port, const QString& state) {
      // The count before the insertion is the index of the new last row. The table takes ownership
      // of the items set on it.
      int row = table_->rowCount();
      table_->insertRow(row);
      table_->setItem(row, 0, new QTableWidgetItem(q(session.name)));
      table_->setItem(row, 1, new QTableWidgetItem(service));
      table_->setItem(row, 2, new QTableWidgetItem(port));
      table_->setItem(row, 3, new QTableWidgetItem(state));
    };
    // A session without services still gets one row, so its window stays visible in the list: one
    // such session and one with three services make 1 + 3 = 4 rows.
    if (session.services.empty()) add(qtr("(no services)"), {}, {});
    for (auto& service : session.services) add(q(service.name), QString::number(service.port), qtr(VsockServiceStatus::stateName(service.state)));
  }
}

StandInWarpEULAView::StandInWarpEULAView(std::function<void()> onAccept, std::function<void()> onDecline) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(wrapped(qtr("Cloudflare WARP routes this window's traffic through Cloudflare's network. "
                                         "Using it requires accepting Cloudflare's terms of service."),
                            this));
  layout->addWidget(acceptDecline(this, qtr("Accept"), qtr("Decline"), std::move(onAccept),
                                  std::move(onDecline)));
  // The fixed width gives the word-wrapped text a known line length to compute its height from.
  setFixedWidth(440);
}

}  // namespace halcyte
