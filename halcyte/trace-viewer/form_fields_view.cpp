/*
 * Builds the widgets that show one request's captured form fields and, when it has a body, how
 * they compare with what was sent. The constructor does all the work once: it shows a table and
 * perhaps a comparison, or a message when there are no fields. Parsing, comparing and masking come
 * from the form-data functions; this code turns their results into labels and symbols. Password
 * fields are marked with a key, and their values are masked before they reach a label.
 */
#include "halcyte/trace-viewer/form_fields_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "halcyte/trace-viewer/form_data.h"
#include "halcyte/trace-viewer/http_detail.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_formatting.h"
#include "halcyte/trace-viewer/trace_palette.h"

namespace halcyte {
namespace {

using Fields = std::vector<TraceEvent::FormFieldSnapshot>;

QWidget* keySymbol(QWidget* parent) { return symbolLabel(QStringLiteral("key.fill"), 8, NamedColor::orange, parent); }

// Header and rows are separate layouts that line up only because they share the same side margins
// of 8, zero spacing, a fixed 70-pixel middle column and equal stretch on both sides. Change one
// of these in the header and the rows need the same change.
QWidget* fieldsTable(const Fields& fields, QWidget* parent) {
  auto* table = new QWidget(parent);
  auto* column = new QVBoxLayout(table);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(8, 4, 8, 4);
  header->setSpacing(0);
  QFont headerFont = traceFont(10, QFont::DemiBold);
  header->addWidget(styledLabel(viewerText("Field Name"), headerFont, NamedColor::secondary, table), 1);
  auto* type = styledLabel(viewerText("Type"), headerFont, NamedColor::secondary, table);
  type->setFixedWidth(70);
  type->setAlignment(Qt::AlignCenter);
  header->addWidget(type);
  header->addWidget(styledLabel(viewerText("Value"), headerFont, NamedColor::secondary, table), 1);
  column->addLayout(header);
  auto* divider = new QFrame(table);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.35);"));
  column->addWidget(divider);

  int position = 0;
  for (const auto& field : fields) {
    bool secret = isPasswordField(field);
    auto* row = new QWidget(table);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 3, 8, 3);
    layout->setSpacing(0);
    // Created without a parent; addLayout below hands it to the row's layout, which then owns it.
    auto* name = new QHBoxLayout;
    name->setSpacing(4);
    if (secret) name->addWidget(keySymbol(row));
    auto* nameLabel = styledLabel(qs(field.name), traceFont(10, QFont::Normal, true), NamedColor::primary, row);
    // Ignored drops the label's own width from the layout's reckoning, so a long name cannot widen
    // its column and push the row out of line with the header.
    nameLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name->addWidget(nameLabel, 1);
    layout->addLayout(name, 1);
    auto* typeLabel = styledLabel(qs(field.type), traceFont(10), NamedColor::secondary, row);
    typeLabel->setFixedWidth(70);
    typeLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(typeLabel);
    // The bullets are made here, so the label of a password field does not hold the captured text.
    auto* value = styledLabel(qs(secret ? maskedValue(field.value) : field.value), traceFont(10, QFont::Normal, true),
                              NamedColor::primary, row, true);
    value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(value, 1);
    // The increment runs for each row, shaded or not. Counting from 0, rows 1, 3, 5 and so on get
    // the faint background.
    if (position++ % 2 == 1) setRoundedBackground(row, NamedColor::primary, 0.02, 0);
    column->addWidget(row);
  }
  setRoundedBackground(table, NamedColor::quaternary, 0.2, 4);
  return table;
}

// `event.postData` must hold a value, since it is dereferenced below without a check; the
// constructor calls this only after testing it.
QWidget* comparisonView(const Fields& fields, const TraceEvent& event, QWidget* parent) {
  auto* view = new QWidget(parent);
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(6);
  auto* note = styledLabel(viewerText("This section compares the form field values at capture time with the actual "
                                      "POST data sent. Differences may indicate client-side transformation (e.g., "
                                      "hashing, encoding)."),
                           traceFont(10), NamedColor::secondary, view);
  note->setWordWrap(true);
  note->setContentsMargins(0, 0, 0, 4);
  column->addWidget(note);

  // The request's content type decides whether "+" in the body is read as a space, so "John+Smith"
  // can match a captured "John Smith" only when the body was sent as a URL-encoded form.
  PostParams sent = parsePostParams(*event.postData, contentTypeFromHeaders(event.requestHeaders));
  // compareFields gives one result per field in the same order, which lets the loop use a single
  // index for both lists.
  auto comparisons = compareFields(fields, sent);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    const auto& comparison = comparisons[i];
    auto* row = new QHBoxLayout;
    row->setContentsMargins(6, 3, 6, 3);
    row->setSpacing(8);
    auto* nameCell = new QWidget(view);
    nameCell->setFixedWidth(100);
    auto* name = new QHBoxLayout(nameCell);
    name->setContentsMargins(0, 0, 0, 0);
    name->setSpacing(3);
    // The stretch comes first and takes the spare width of the 100-pixel cell, so the key and name
    // sit at its right edge, next to the values.
    name->addStretch();
    if (isPasswordField(field)) name->addWidget(keySymbol(nameCell));
    name->addWidget(styledLabel(qs(field.name), traceFont(10, QFont::Medium, true), NamedColor::primary, nameCell));
    row->addWidget(nameCell);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // Appends one titled line to this field's `lines`. It captures local variables by reference,
    // so it must not outlive the current pass of the loop; it is only called directly below. The
    // fixed title width keeps the "Form:" and "Sent:" values aligned under each other.
    auto line = [&](const char* label, const QString& value, NamedColor color) {
      auto* layout = new QHBoxLayout;
      layout->setSpacing(4);
      auto* title = styledLabel(viewerText(label), traceFont(9), NamedColor::secondary, view);
      title->setFixedWidth(34);
      title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      layout->addWidget(title);
      auto* text = styledLabel(value, traceFont(10, QFont::Normal, true), color, view, true);
      text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      layout->addWidget(text, 1);
      lines->addLayout(layout);
    };
    line("Form:", qs(comparison.formValue), NamedColor::primary);
    // An empty value that was sent still has a sentValue and shows a blank line; "(not found)"
    // appears only when the body has no parameter of that name.
    if (comparison.sentValue) {
      line("Sent:", qs(*comparison.sentValue), NamedColor::primary);
    } else {
      line("Sent:", viewerText("(not found)"), NamedColor::quaternary);
    }
    row->addLayout(lines, 1);
    // The symbol follows the state, not the texts shown, so two passwords with equal bullets can
    // still get the orange triangle. A field that was not sent gets no symbol, as its "Sent:" line
    // already tells so.
    if (comparison.state == FieldComparison::State::matched) {
      row->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"), 11, NamedColor::green, view));
    } else if (comparison.state == FieldComparison::State::changed) {
      row->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 11, NamedColor::orange, view));
    }
    column->addLayout(row);
  }
  setRoundedBackground(view, NamedColor::quaternary, 0.15, 4);
  return view;
}

}  // namespace

FormFieldsDetailView::FormFieldsDetailView(const TraceEvent& event, MainExecutor& executor, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(14);
  // An absent list and an empty one both lead to the message in the else branch.
  if (event.formFields && !event.formFields->empty()) {
    column->addWidget(new SectionHeader("Captured Form Fields", std::nullopt, fieldsTable(*event.formFields, this),
                                        executor, this));
    // An absent or empty body leaves out the divider and the whole comparison, which would
    // otherwise mark each field as not found. This test also meets comparisonView's need for a
    // body.
    if (event.postData && !event.postData->empty()) {
      auto* divider = new QFrame(this);
      divider->setFrameShape(QFrame::HLine);
      divider->setFrameShadow(QFrame::Plain);
      divider->setFixedHeight(9);
      divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.35);"));
      column->addWidget(divider);
      column->addWidget(new SectionHeader("POST Data vs Form Values", std::nullopt,
                                          comparisonView(*event.formFields, event, this), executor, this));
    }
  } else {
    auto* empty = new QVBoxLayout;
    empty->setContentsMargins(0, 40, 0, 0);
    empty->setSpacing(8);
    empty->addWidget(symbolLabel(QStringLiteral("rectangle.and.pencil.and.ellipsis"), 24, NamedColor::quaternary, this),
                     0, Qt::AlignHCenter);
    empty->addWidget(styledLabel(viewerText("No form fields captured for this request."), traceFont(12),
                                 NamedColor::secondary, this),
                     0, Qt::AlignHCenter);
    empty->addWidget(styledLabel(viewerText("Form field snapshots are recorded when a form is submitted."),
                                 traceFont(10), NamedColor::quaternary, this),
                     0, Qt::AlignHCenter);
    column->addLayout(empty);
  }
  // Takes up the height left over, so the content stays at the top when the view is taller than it
  // needs.
  column->addStretch();
}

}  // namespace halcyte
