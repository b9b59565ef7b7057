/*
 * Builds the widgets for the selected event's tab once, in the constructor. The events from
 * tabEvents feed both halves: documentLoads gives the strip its documents, and navTree gives the
 * request tree its rows. The helpers in the unnamed namespace each build one piece and parent it
 * to the widget they are given, so Qt's ownership deletes it with the view. The selected event is
 * found by comparing ids, in the strip as well as in the tree.
 */
#include "halcyte/trace-viewer/navigation_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "halcyte/trace-viewer/navigation_tree.h"
#include "halcyte/trace-viewer/trace_badges.h"
#include "halcyte/trace-viewer/trace_classification.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_formatting.h"
#include "halcyte/trace-viewer/trace_palette.h"

namespace halcyte {
namespace {

// Each limit is twice its keep plus two: 28 = 2 * 13 + 2 for the strip and 36 = 2 * 17 + 2 for the
// tree. Change a limit and its keep together.
constexpr std::size_t kFlowLimit = 28, kFlowKeep = 13, kTreeLimit = 36, kTreeKeep = 17;

// A 1-point line of the quaternary colour.
QWidget* rule(int width, int height, QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedSize(width, height);
  setRoundedBackground(line, NamedColor::quaternary, 1, 0);
  return line;
}

// One document of the strip: its shortened path, with the navigation type below when there is one.
// The current document differs in both text colour and background.
QWidget* flowNode(const TraceEvent& doc, bool current, QWidget* parent) {
  auto* node = new QWidget(parent);
  auto* column = new QVBoxLayout(node);
  column->setContentsMargins(8, 4, 8, 4);
  column->setSpacing(2);
  column->addWidget(styledLabel(qs(shortenedLabel(pathLabel(doc.url), kFlowLimit, kFlowKeep)),
                                traceFont(10, QFont::Normal, true), current ? NamedColor::accent : NamedColor::primary,
                                node),
                    0, Qt::AlignHCenter);
  if (doc.navType) {
    column->addWidget(styledLabel(qs(*doc.navType), traceFont(8), NamedColor::quaternary, node), 0, Qt::AlignHCenter);
  }
  if (current) {
    setRoundedBackground(node, NamedColor::accent, 0.1, 4);
  } else {
    setRoundedBackground(node, NamedColor::primary, 0.03, 4);
  }
  return node;
}

// The arrow is described by the document it points to, so "redirect" appears before the document
// that has a redirectFrom, not after the one it came from.
QWidget* flowArrow(const TraceEvent& nextDoc, QWidget* parent) {
  auto* arrow = new QWidget(parent);
  auto* row = new QHBoxLayout(arrow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  row->addWidget(rule(16, 1, arrow));
  if (nextDoc.redirectFrom) row->addWidget(styledLabel(viewerText("redirect"), traceFont(7), NamedColor::orange, arrow));
  row->addWidget(symbolLabel(QStringLiteral("chevron.right"), 7, NamedColor::quaternary, arrow));
  return arrow;
}

QWidget* flowView(const std::vector<const TraceEvent*>& documents, const TraceEvent& selected, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  auto* strip = new QWidget(scroll);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(0);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    row->addWidget(flowNode(*documents[i], documents[i]->id == selected.id, strip));
    // Arrows go between neighbours, so three documents get two arrows and the last has none after
    // it.
    if (i + 1 < documents.size()) row->addWidget(flowArrow(*documents[i + 1], strip));
  }
  // The area stretches the strip to its own width; this takes up the spare room so that the nodes
  // stay together at the left.
  row->addStretch();
  scroll->setWidget(strip);
  // With the scroll bars off, the area is fixed to the height its content asks for. This has to
  // follow the loop, because the hint depends on the nodes already in the row.
  scroll->setFixedHeight(strip->sizeHint().height());
  scroll->viewport()->setAutoFillBackground(false);
  // QScrollArea::setWidget turns background filling on for its widget, so this must come after
  // that call or the strip would be painted opaque.
  strip->setAutoFillBackground(false);
  return scroll;
}

QWidget* navNodeRow(const NavNode& node, int depth, bool highlighted, QWidget* parent) {
  const TraceEvent& event = *node.event;
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(6, 2, 6, 2);
  layout->setSpacing(4);
  // Sub-rows get a small elbow: a 1-point upright and a 10-point arm, centred by the two stretches
  // in a 20-point column. The width does not grow with depth, as the tree has just two levels.
  if (depth >= 1) {
    auto* connector = new QWidget(row);
    connector->setFixedWidth(20);
    auto* lines = new QHBoxLayout(connector);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    lines->addStretch();
    lines->addWidget(rule(1, 16, connector));
    lines->addWidget(rule(10, 1, connector));
    lines->addStretch();
    layout->addWidget(connector);
  }
  if (node.isDocument) {
    layout->addWidget(symbolLabel(QStringLiteral("doc.richtext"), 9, NamedColor::purple, row));
  } else {
    layout->addWidget(symbolLabel(QStringLiteral("arrow.right"), 8, NamedColor::quaternary, row));
  }
  layout->addWidget(new MethodBadge(event.method, row));
  auto* path = styledLabel(qs(shortenedLabel(pathLabel(event.url), kTreeLimit, kTreeKeep)),
                           traceFont(10, QFont::Normal, true), highlighted ? NamedColor::accent : NamedColor::primary,
                           row);
  // Ignoring the label's own width hint keeps a long path from widening the row; the label takes
  // what the badge, status and duration leave over.
  path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(path, 1);
  if (event.statusCode) {
    layout->addWidget(styledLabel(QString::number(*event.statusCode), traceFont(9, QFont::Normal, true),
                                  statusCodeColor(*event.statusCode), row));
  }
  if (event.duration) {
    layout->addWidget(styledLabel(qs(compactDurationText(*event.duration)), traceFont(9, QFont::Normal, true),
                                  NamedColor::secondary, row));
  }
  if (highlighted) setRoundedBackground(row, NamedColor::accent, 0.06, 0);
  return row;
}

}  // namespace

NavigationDetailView::NavigationDetailView(const TraceEvent& event, const std::vector<TraceEvent>& allEvents,
                                           MainExecutor& executor, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);
  // These pointers refer to the constructor's arguments and are used while it runs; the view keeps
  // no copy of the list.
  auto events = tabEvents(event, allEvents);

  if (event.tabId) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 4);
    header->setSpacing(4);
    header->addWidget(symbolLabel(QStringLiteral("rectangle.stack"), 10, NamedColor::secondary, this));
    header->addWidget(styledLabel(viewerText("Tab ") + QString::number(*event.tabId), traceFont(11, QFont::Medium),
                                  NamedColor::secondary, this));
    header->addWidget(styledLabel(QStringLiteral("— ") + QString::number(events.size()) + viewerText(" events"),
                                  traceFont(10), NamedColor::quaternary, this));
    header->addStretch();
    column->addLayout(header);
  }

  auto documents = documentLoads(events);
  // A single document has no step to show, so the strip starts at two. An event without a tab
  // yields at most one document and so never gets a strip.
  if (documents.size() >= 2) {
    auto* section = new SectionHeader("Navigation Flow", std::nullopt, flowView(documents, event, this), executor, this);
    section->setContentsMargins(0, 0, 0, 6);
    column->addWidget(section);
  }

  auto* tree = new QWidget(this);
  auto* rows = new QVBoxLayout(tree);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  // The temporary tree lives until the loop ends, so the references to nodes and children stay
  // valid. Two nested loops cover it all, because children have no children.
  for (const NavNode& node : navTree(events)) {
    rows->addWidget(navNodeRow(node, 0, node.event->id == event.id, tree));
    for (const NavNode& child : node.children) rows->addWidget(navNodeRow(child, 1, child.event->id == event.id, tree));
  }
  column->addWidget(new SectionHeader("Request Tree", std::nullopt, tree, executor, this));

  // Without a tab the header is left out and the tree holds just the selected event; this text
  // tells the user why.
  if (!event.tabId) column->addWidget(emptyPlaceholder("No tab ID available for navigation tracking.", this));
  column->addStretch();
}

}  // namespace halcyte
