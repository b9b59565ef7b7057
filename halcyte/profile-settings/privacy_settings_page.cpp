// The Privacy & Safety page: malware blocking, AI phishing detection (its
// rule in privacy_settings_rules.cpp), screen-capture blocking, the link
// sender and the user agent.

#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextDocument>

#include "halcyte/profile-settings/settings_pages.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using settings_text::tr;

// Shown as the placeholder only: a blank field stores an empty string, not this text.
constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/154.0.0.0 Safari/537.36";

// A wrapping field that grows from one to three lines, then scrolls.
class UserAgentField final : public QPlainTextEdit {
 public:
  UserAgentField() {
    setObjectName("userAgent");
    setFont(SetupStyle::monospacedFont(11));
    setPlaceholderText(QString::fromLatin1(kDefaultUserAgent));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to the next control instead of putting a tab character into the value.
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The signal comes from the document's layout, not from the field, so the height also follows
    // a refresh that blocks the field's own signals.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { fitHeight(); });
  }

 protected:
  // The base class goes first so that the viewport has its new width when the lines are counted.
  // The placeholder is not part of the document, so its wrapping is measured again here.
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
  }

 private:
  // Turns a line count into a fixed height. With a line spacing of 14, a document margin of 4 and
  // a frame of 1, five wrapped lines clamp to three and give 3 * 14 + 8 + 2 = 52.
  void fitHeight() {
    // Wrapped lines of the text, or of the placeholder while it shows.
    int lines = 0;
    if (document()->isEmpty()) {
      QFontMetrics metrics(font());
      // The margins can exceed a very narrow viewport; the lower bound keeps the measuring width
      // positive.
      int width = std::max(1, viewport()->width() - 2 * int(document()->documentMargin()));
      // The rectangle is far taller than the text needs, so only the width limits it. The measured
      // height divided by the line spacing is the number of lines: 28 over 14 gives 2.
      lines = metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap | Qt::TextWrapAnywhere,
                                   placeholderText())
                  .height() /
              std::max(1, metrics.lineSpacing());
    } else {
      // One block is one paragraph and may wrap into several lines. A block without a layout, or
      // not laid out yet, still counts as one line.
      for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    }
    lines = std::clamp(lines, 1, 3);
    int height = lines * QFontMetrics(font()).lineSpacing() + 2 * int(document()->documentMargin()) +
                 2 * frameWidth();
    // Setting the height causes another resize event, which calls this method again; the
    // comparison ends that cycle once the height fits.
    if (height != this->height()) setFixedHeight(height);
  }
};

}  // namespace

// The rows' callbacks keep a reference to the model and read it whenever they are called, so the
// model must outlive the page's rows.
void buildPrivacyPage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  // The member pointer selects the setting, so one pair of callbacks serves each plain switch: the
  // getter reads the field and the setter passes the same pointer to setToggle().
  auto toggle = [&page, &model](const char* title, QString description, bool ProfileSettings::*field) {
    return Rows::settingToggle(page, {tr(title), [description] { return description; },
                                      [&model, field] { return model.settings().*field; },
                                      [&model, field](bool on) { model.setToggle(field, on); }});
  };

  page.add(Rows::sectionHeader(tr("Privacy & Safety"), tr("Control what this browser can access and share")));
  page.add(toggle("Block Malware Sites",
                  tr("Blocks access to websites known to distribute viruses or steal information, using "
                     "Cloudflare\u2019s security DNS."),
                  &ProfileSettings::blockMalwareSites));
  page.add(Rows::settingsDivider());
  QString phishingHelp =
      tr("Analyzes pages with an AI model to catch scams and phishing before you act on them. When enabled, the "
         "page\u2019s URL, visible text, and form structure are sent to a Halcyte analysis server for scoring "
         "\u2014 data leaves the local VM.");
  // Built without the helper above because its setter has to be setPhishingWarning(), whose rule
  // may turn the switch back off and ask for persistence or consent first.
  page.add(Rows::settingToggle(page, {tr("AI Phishing Detection"), [phishingHelp] { return phishingHelp; },
                                      [&model] { return model.settings().phishingWarning; },
                                      [&model](bool on) { model.setPhishingWarning(on); }, nullptr,
                                      tr("Beta")}));
  page.add(Rows::settingsDivider());
  // Neither X11 nor the Wayland protocols let a window refuse capture: the help text says so.
  page.add(toggle("Block Screen Capture",
                  tr("Hides this browser window from screenshots, screen recordings, and screen sharing apps like "
                     "Zoom.") +
                      QStringLiteral(" ") +
                      tr("On Linux this cannot be enforced under X11, and under Wayland it depends on the "
                         "compositor."),
                  &ProfileSettings::blockScreenCapture));
  page.add(Rows::settingsDivider());
  page.add(toggle("Send Link to Other Session",
                  tr("Adds a right-click menu option to send a web page link to another Halcyte profile."),
                  &ProfileSettings::enableLinkSender));
  page.add(Rows::settingsDivider());

  auto* field = new UserAgentField;
  // The comparison skips an edit that would change nothing in the model. With the field as context
  // object, the connection ends when the field is destroyed.
  QObject::connect(field, &QPlainTextEdit::textChanged, field, [&model, field] {
    std::string text = field->toPlainText().toStdString();
    if (text != model.settings().userAgent)
      model.editSettings([&](ProfileSettings& settings) { settings.userAgent = std::move(text); });
  });
  page.onRefresh([&model, field] {
    QString text = QString::fromStdString(model.settings().userAgent);
    // After typing, the model already holds this text. Returning here keeps the cursor and the
    // undo history, which setPlainText() would reset.
    if (field->toPlainText() == text) return;
    // Without the blocker, setPlainText() would emit textChanged and send the model's own value
    // back to it as an edit.
    QSignalBlocker blocker(field);
    field->setPlainText(text);
  });
  page.add(Rows::stack({Rows::heading(tr("User Agent")),
                        Rows::settingDescription(tr("How this browser identifies itself to websites. Leave blank to "
                                                    "use Halcyte\u2019s default Linux Chrome user agent, or enter a "
                                                    "custom value to override it.")),
                        field},
                       6));
}

}  // namespace halcyte
