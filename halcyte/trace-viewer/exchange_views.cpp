/*
 * Lays out one trace event as a column of titled sections, leaving out those for which nothing was
 * captured. Both tab views work entirely in their constructors: they read the event, add sections
 * from top to bottom and close with a stretch, so a different event needs a new view. They share
 * the header table and the read-only text view. Each section is given the text to copy separately
 * from the widget it shows, so the two can differ in formatting.
 */
#include "halcyte/trace-viewer/exchange_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include "halcyte/trace-viewer/form_data.h"
#include "halcyte/trace-viewer/http_detail.h"
#include "halcyte/trace-viewer/trace_badges.h"
#include "halcyte/trace-viewer/trace_classification.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_palette.h"

namespace halcyte {
namespace {

// The layout belongs to the view as soon as it is created. Callers finish with addStretch(),
// without which a short tab would spread its sections over the full height.
QVBoxLayout* detailColumn(QWidget* view) {
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(14);
  return column;
}

QWidget* urlBox(const std::string& url, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(6, 6, 6, 6);
  auto* label = styledLabel(qs(url), traceFont(11, QFont::Normal, true), NamedColor::primary, box, true);
  label->setWordWrap(true);
  // Keeps the URL's length from setting a minimum width for the whole tab, which the label would
  // otherwise pass up through its layouts.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(label);
  setRoundedBackground(box, NamedColor::quaternary, 0.15, 4);
  return box;
}

}  // namespace

HeadersTable::HeadersTable(const TraceEvent::Headers& headers, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(1);
  int position = 0;
  for (const auto& [name, value] : sortedHeaders(headers)) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(8);
    auto* nameLabel = styledLabel(qs(name), traceFont(10, QFont::Medium, true), NamedColor::blue, row, true);
    QPalette palette = nameLabel->palette();
    // The colour is set on a copy of the label's own palette, so its other roles stay as
    // styledLabel() left them.
    palette.setColor(QPalette::WindowText, withOpacity(traceColor(NamedColor::blue, palette), 0.8));
    nameLabel->setPalette(palette);
    // Each row has a layout of its own, so this minimum is what lines the columns up. Names
    // narrower than 80 end at a common edge, while a longer name pushes only its own value to the
    // right.
    nameLabel->setMinimumWidth(80);
    nameLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
    auto* valueLabel = styledLabel(qs(value), traceFont(10, QFont::Normal, true), NamedColor::primary, row, true);
    valueLabel->setWordWrap(true);
    valueLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(nameLabel, 0, Qt::AlignTop);
    layout->addWidget(valueLabel, 1);
    // Counting starts at 0 and the test comes before the increment, so the second, fourth and
    // sixth rows are tinted.
    if (position++ % 2 == 1) setRoundedBackground(row, NamedColor::primary, 0.02, 0);
    column->addWidget(row);
  }
  setRoundedBackground(this, NamedColor::quaternary, 0.2, 4);
}

SyntaxTextView::SyntaxTextView(const std::string& text, const std::optional<std::string>& mimeHint, QWidget* parent)
    : QPlainTextEdit(parent) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setFont(traceFont(10, QFont::Normal, true));
  // Pretty-printing has to come first: line breaks put into long lines beforehand would end up
  // inside the text that prettyText() is to recognise and format. The shown text may thus hold
  // breaks that the captured body lacks.
  setPlainText(qs(withLongLinesBroken(prettyText(text, mimeHint))));
  setFrameShape(QFrame::NoFrame);
  document()->setDocumentMargin(8);
  QColor background = withOpacity(palette().color(QPalette::Base), 0.5);
  QColor border = traceColor(NamedColor::quaternary, palette());
  // HexArgb writes the alpha as the first pair of digits, which keeps the opacity in the style
  // sheet: half-transparent white becomes #80ffffff.
  setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: 0.5px solid %2; border-radius: 4px; }")
                    .arg(background.name(QColor::HexArgb), border.name(QColor::HexArgb)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Fixes the height from the text, font and scroll bar as they are now, so this must follow
  // setFont() and setPlainText(). Text set later would not change the height.
  setFixedHeight(sizeHint().height());
}

// Wrapping is off, so one block is one line on screen. The 16 is the document margin of 8 above
// and below. With a line spacing of 13 and a scroll bar 14 high, 10 lines need 130 + 16 + 14 + 2 =
// 162, while 21 lines would need 305 and are held at 300, where vertical scrolling takes over.
QSize SyntaxTextView::sizeHint() const {
  // Lines of the document up to 300 points, with the margins and a scroll bar's room.
  int lines = document()->blockCount();
  int lineHeight = fontMetrics().lineSpacing();
  int height = std::min(300, lines * lineHeight + 16 + horizontalScrollBar()->sizeHint().height() + 2);
  return {200, height};
}

// The height equals the preferred one, which is capped already; only the width may shrink, down to
// 80.
QSize SyntaxTextView::minimumSizeHint() const { return {80, std::min(300, sizeHint().height())}; }

// The URL section is always present. The others depend on the event, and the order of the blocks
// below is the order on screen.
RequestDetailView::RequestDetailView(const TraceEvent& event, MainExecutor& executor, QWidget* parent)
    : QWidget(parent) {
  auto* column = detailColumn(this);
  column->addWidget(new SectionHeader("URL", event.url, urlBox(event.url, this), executor, this));
  if (event.initiator || event.documentUrl) {
    auto* origin = new QWidget(this);
    auto* fields = new QVBoxLayout(origin);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(4);
    if (event.initiator) fields->addWidget(new LabeledField(viewerText("Initiator"), *event.initiator, origin));
    if (event.documentUrl) fields->addWidget(new LabeledField(viewerText("Document"), *event.documentUrl, origin));
    column->addWidget(new SectionHeader("Origin", std::nullopt, origin, executor, this));
  }
  if (event.requestHeaders && !event.requestHeaders->empty()) {
    column->addWidget(new SectionHeader("Request Headers", headersAsText(*event.requestHeaders),
                                        new HeadersTable(*event.requestHeaders, this), executor, this));
  }
  if (event.postData && !event.postData->empty()) {
    // The passwords the Form Fields tab masks are masked here too, in the copy as on screen.
    auto contentType = contentTypeFromHeaders(event.requestHeaders);
    // Masking needs the parsed form fields, so a body without them is shown as captured. The one
    // string built here feeds both the copy text and the view; passing postData to either would
    // reveal the masked values.
    std::string body = event.formFields ? maskedPostData(*event.postData, contentType, *event.formFields)
                                        : *event.postData;
    column->addWidget(new SectionHeader("Request Body", body, new SyntaxTextView(body, contentType, this), executor, this));
  }
  // Tests for absence, not emptiness: headers that were captured but hold no entries get neither a
  // section nor this placeholder.
  if (!event.requestHeaders && !event.postData && !event.initiator && !event.documentUrl) {
    column->addWidget(emptyPlaceholder("No request details captured.", this));
  }
  column->addStretch();
}

ResponseDetailView::ResponseDetailView(const TraceEvent& event, MainExecutor& executor, QWidget* parent)
    : QWidget(parent) {
  auto* column = detailColumn(this);
  if (event.statusCode) {
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    line->addWidget(new StatusBadge(event.statusCode, event.errorText, this));
    line->addWidget(styledLabel(qs(HTTPStatusReason::reason(*event.statusCode)), traceFont(11),
                                NamedColor::secondary, this));
    line->addStretch();
    column->addLayout(line);
  }
  // Independent of the status line, so a request that failed before any status arrived still shows
  // its error.
  if (event.errorText) {
    auto* banner = new QWidget(this);
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(4);
    // Aligned to the top so that the symbol stays beside the first line when the message wraps.
    row->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 11, NamedColor::red, banner),
                   0, Qt::AlignTop);
    auto* text = styledLabel(qs(*event.errorText), traceFont(11, QFont::Normal, true), NamedColor::red, banner, true);
    text->setWordWrap(true);
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(text, 1);
    setRoundedBackground(banner, NamedColor::red, 0.08, 4);
    column->addWidget(banner);
  }
  if (event.responseHeaders && !event.responseHeaders->empty()) {
    column->addWidget(new SectionHeader("Response Headers", headersAsText(*event.responseHeaders),
                                        new HeadersTable(*event.responseHeaders, this), executor, this));
  }
  if (event.responseBody && !event.responseBody->empty()) {
    auto* body = new QWidget(this);
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    // A missing flag counts as not truncated.
    if (event.responseBodyTruncated.value_or(false)) {
      auto* note = new QHBoxLayout;
      note->setSpacing(4);
      note->addWidget(symbolLabel(QStringLiteral("scissors"), 9, NamedColor::orange, body));
      note->addWidget(styledLabel(viewerText("Response body was truncated"), traceFont(10), NamedColor::orange, body));
      note->addStretch();
      stack->addLayout(note);
    }
    // The recorded MIME type is the formatting hint here, where the request side uses its content
    // type header. The copy text below stays the captured body without the view's reformatting.
    stack->addWidget(new SyntaxTextView(*event.responseBody, event.mimeType, body));
    column->addWidget(new SectionHeader("Response Body", *event.responseBody, body, executor, this));
  }
  if (!event.responseHeaders && !event.errorText && !event.responseBody) {
    column->addWidget(emptyPlaceholder("No response captured.", this));
  }
  column->addStretch();
}

}  // namespace halcyte
