/*
 * Builds input widgets that are tied to a model by two callbacks: `value` reads the current value
 * and `edited` receives what the user enters. Each page refresh pulls the model's value back into
 * the widget, with guards so that a refresh neither disturbs typing nor counts as an edit. The
 * file chooser comes from the page's environment when that supplies one.
 */
#include "halcyte/profile-settings/settings_page_fields.h"

#include <QLocale>
#include <QSignalBlocker>

#include "halcyte/profile-settings/qt_file_chooser.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte::SettingsPageFields {
namespace {

// Reports a leaving field, so that a refused text is replaced by the value.
class IntegerField final : public QLineEdit {
 public:
  std::function<void()> onLeave;

 protected:
  void focusOutEvent(QFocusEvent* event) override {
    // The base class goes first, so the line edit has finished its own focus handling before
    // onLeave changes the text.
    QLineEdit::focusOutEvent(event);
    if (onLeave) onLeave();
  }
};

}  // namespace

QLineEdit* integerField(ProfileSettingsPage& page, const QString& placeholder, int width, bool grouping,
                        std::function<std::int64_t()> value, std::function<void(std::int64_t)> edited) {
  auto* field = new IntegerField;
  field->setFont(SettingsRows::font(SettingsRows::TextStyle::body));
  field->setPlaceholderText(placeholder);
  field->setFixedWidth(width);
  QLocale locale;
  // One option acts on output and the other on input: 1234 is shown without a separator, and a
  // typed separator is refused.
  if (!grouping) locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  auto format = [locale, value] { return locale.toString(qlonglong(value())); };
  // textEdited fires for user input only, so the setText call in `show` does not come back as an
  // edit.
  QObject::connect(field, &QLineEdit::textEdited, field, [locale, edited](const QString& text) {
    bool ok = false;
    qlonglong parsed = locale.toLongLong(text.trimmed(), &ok);  // false past 64 bits
    // A failed parse yields 0, so without this check an emptied field would write 0 to the model.
    if (ok) edited(std::int64_t(parsed));
  });
  auto show = [field, format] {
    QString text = format();
    // Setting an equal text again would move the cursor and drop the selection.
    if (field->text() == text) return;
    QSignalBlocker blocker(field);
    field->setText(text);
  };
  // Typing "12x" sends 1, then 12, then nothing; on leaving, the field shows 12 again if the model
  // kept it.
  field->onLeave = show;
  page.onRefresh([field, show] {
    // A refresh during typing would overwrite a half-typed number; onLeave catches up later.
    if (!field->hasFocus()) show();
  });
  return field;
}

QLineEdit* secureField(ProfileSettingsPage& page, const QString& placeholder, std::function<std::string()> value,
                       std::function<void(const std::string&)> edited) {
  auto* field = ProfileSettingsRows::textField(page, placeholder, 0, std::move(value), std::move(edited));
  // Masks the display only: `edited` still receives the plain text.
  field->setEchoMode(QLineEdit::Password);
  return field;
}

QPlainTextEdit* configurationEditor(ProfileSettingsPage& page, std::function<std::string()> value,
                                    std::function<void(const std::string&)> edited) {
  auto* editor = new QPlainTextEdit;
  editor->setFont(SetupStyle::monospacedFont(10));
  editor->setMinimumHeight(120);
  editor->setMaximumHeight(200);
  editor->setFixedHeight(160);
  editor->setFrameShape(QFrame::NoFrame);
  editor->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid rgba(128, 128, 128, 77); "
                                       "border-radius: 6px; padding: 2px; }"));
  // The model's text as last shown or sent: a text the editor stores
  // differently (CR LF line ends) is not put back at every refresh.
  auto last = std::make_shared<std::string>();
  QObject::connect(editor, &QPlainTextEdit::textChanged, editor, [editor, edited, last] {
    *last = editor->toPlainText().toStdString();
    // `last` is set before this call, so a refresh that `edited` triggers finds the same text and
    // leaves the editor and its cursor alone.
    edited(*last);
  });
  page.onRefresh([editor, value, last] {
    std::string text = value();
    if (text == *last) return;
    *last = text;
    // setPlainText emits textChanged, which would send the model's own text back as a user edit.
    QSignalBlocker blocker(editor);
    editor->setPlainText(QString::fromStdString(text));
  });
  return editor;
}

std::unique_ptr<FileChooser> fileChooser(ProfileSettingsPage& page) {
  // The window is looked up at call time, so the dialog belongs to the window the page is in by
  // then.
  if (page.environment().fileChooser) return page.environment().fileChooser(page.window());
  return std::make_unique<QtFileChooser>(page.window());
}

}  // namespace halcyte::SettingsPageFields
