/*
 * Builds a small form that edits three text fields of a WebcamEffects value and hands user edits
 * straight to the caller. The widget keeps a working copy in effects_, and a call carries that
 * whole value, so edits to different fields add up. The button only invokes the dismiss callback;
 * the view does not close itself.
 */
#include "halcyte/session/stand_in_views.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "halcyte/app-state/app_state.h"

namespace halcyte {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString qtr(const char* key) { return QString::fromStdString(AppState::tr(key)); }

}  // namespace

StandInWebcamEffectsView::StandInWebcamEffectsView(WebcamEffects effects,
                                                   std::function<void(WebcamEffects)> onEffectsChanged,
                                                   std::function<void()> onDismiss)
    : effects_(std::move(effects)) {
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  auto field = [&](const QString& label, std::string WebcamEffects::*member) {
    auto* edit = new QLineEdit(q(effects_.*member), this);
    form->addRow(label, edit);
    // textEdited fires for user typing but not for setText. The slot outlives the constructor, so
    // it holds its own copies of the member pointer and the callback.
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

}  // namespace halcyte
