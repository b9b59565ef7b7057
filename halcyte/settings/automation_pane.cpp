// The Automation pane: the switch, port and bind address of the automation
// API, the command lines and endpoint reference that tools copy, and the MCP
// client configuration.

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "halcyte/settings/automation_reference.h"
#include "halcyte/settings/settings_panes.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {

using namespace SettingsRows;

namespace {

// Makes a label for text the user selects and copies. Plain text format matters: the commands hold
// placeholders such as <id>, which Qt's automatic format detection could take for markup and drop
// from view. Long command lines wrap by default; a caller that needs the line breaks kept as
// written turns wrapping off afterwards.
QLabel* code(const QString& text, QWidget* parent) {
  auto* result = new QLabel(text, parent);
  result->setTextFormat(Qt::PlainText);
  result->setFont(SetupStyle::monospacedFont(10));
  result->setTextInteractionFlags(Qt::TextSelectableByMouse);
  result->setWordWrap(true);
  return result;
}

// The method of an endpoint on a coloured capsule.
class MethodBadge final : public QLabel {
 public:
  MethodBadge(const QString& method, QColor fill) : QLabel(method), fill_(fill) {
    QFont badgeFont = SetupStyle::monospacedFont(9);
    badgeFont.setBold(true);
    setFont(badgeFont);
    setContentsMargins(5, 1, 5, 1);
    SetupStyle::setTextColor(this, Qt::white);
  }

 protected:
  // Paints the capsule first and the text over it. The local painter has to end before the base
  // class runs, because QLabel opens a painter of its own on this widget and Qt allows only one
  // active painter per device.
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(rect()), 3, 3);
    painter.end();
    QLabel::paintEvent(event);
  }

 private:
  QColor fill_;
};

QColor methodColor(const std::string& method, const QPalette& palette) {
  if (method == "GET") return SettingsColors::named("green", palette);
  if (method == "POST") return SettingsColors::named("blue", palette);
  if (method == "DELETE") return SettingsColors::named("red", palette);
  // The WebSocket row, whose method is "WS", gets its colour here, as would any method not named
  // above.
  return SettingsColors::named("purple", palette);
}

// Stacks a headline, an explanation and, when one is given, a control. The result has no parent
// yet, so the caller must put it into a layout, which then takes ownership through the widget
// tree.
QWidget* block(const QString& title, const QString& about, QWidget* control) {
  auto* result = new QWidget;
  auto* layout = stackedColumn(result, 6);
  layout->addWidget(label(title, TextStyle::headline));
  layout->addWidget(description(about));
  if (control) layout->addWidget(control);
  return result;
}

// Lays out each usage command under its caption. The captions never change, so the labels are
// built once and a refresh rewrites only the command texts, which carry the port.
QWidget* usageBox(SettingsPane& pane) {
  auto& model = pane.model();
  auto* content = new QWidget;
  auto* layout = stackedColumn(content, 0);
  auto initial = AutomationReference::usage(model.automationPort());
  std::vector<QLabel*> commands;
  bool first = true;
  for (const auto& line : initial) {
    if (!first) layout->addSpacing(4);
    first = false;
    layout->addWidget(label(settingsText(line.label), TextStyle::callout));
    // The caption was created inside the addWidget call, so it is fetched back as the layout's
    // last item to change its font. This must come before the command label is added.
    layout->itemAt(layout->count() - 1)->widget()->setFont(font(TextStyle::callout, true));
    auto* command = code(QString::fromStdString(line.command), content);
    command->setObjectName("usageCommand");
    layout->addWidget(command);
    commands.push_back(command);
  }
  // The list of labels is copied into the callback because the local vector is gone when a refresh
  // runs. The model is held by reference and must outlive the pane.
  pane.onRefresh([&model, commands] {
    auto lines = AutomationReference::usage(model.automationPort());
    // Pairs lines with labels by position, so usage() has to keep its order whatever the port; the
    // second bound keeps the index inside the labels built at the start.
    for (std::size_t i = 0; i < lines.size() && i < commands.size(); ++i) {
      commands[i]->setText(QString::fromStdString(lines[i].command));
    }
  });
  return box(content);
}

// Builds one row per endpoint: badge, path and an optional copy button above a description.
// Nothing visible in a row depends on the address or port, so the rows need no refresh; only the
// copied command does, and it is made anew at each click.
QWidget* referenceBox(SettingsPane& pane) {
  auto& model = pane.model();
  auto* content = new QWidget;
  auto* layout = stackedColumn(content, 6);
  auto endpoints = AutomationReference::endpoints(model.bindAddress(), model.automationPort());
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto& endpoint = endpoints[i];
    if (i > 0) {
      auto* line = hairline();
      layout->addWidget(line);
    }
    auto* rowWidget = new QWidget(content);
    rowWidget->setObjectName("apiRow");
    auto* rowLayout = stackedColumn(rowWidget, 2);
    rowLayout->setContentsMargins(0, 2, 0, 2);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    // The badge is created without a parent and gets one when the row's layout is installed in
    // rowWidget.
    top->addWidget(new MethodBadge(endpoint.method, methodColor(endpoint.method, content->palette())));
    auto* path = new QLabel(endpoint.path, rowWidget);
    path->setFont(SetupStyle::monospacedFont(11));
    top->addWidget(path);
    top->addStretch();
    if (endpoint.example) {
      // Copies for the click callback: `endpoint` refers into a local list that is destroyed when
      // this function returns.
      std::string method = endpoint.method;
      std::string pathText = endpoint.path;
      top->addWidget(copyButton(
          pane,
          [&model, method, pathText] {
            // Looks the row up again so that the command carries the address and port in force at
            // the click, not those at build time. Method and path are both compared because a path
            // alone is ambiguous: /sessions stands for a GET and a POST row.
            for (const auto& e : AutomationReference::endpoints(model.bindAddress(), model.automationPort())) {
              if (e.method == method && e.path == pathText && e.example) return *e.example;
            }
            // Needed for a complete return path; a button exists only for a row with an example,
            // and the table of rows is the same on each call.
            return std::string();
          },
          endpoint.path));
    }
    rowLayout->addLayout(top);
    auto* about = label(settingsText(endpoint.description), TextStyle::caption, rowWidget);
    SetupStyle::setTextColor(about, SetupStyle::secondary(about->palette()));
    rowLayout->addWidget(about);
    layout->addWidget(rowWidget);
  }
  return box(content);
}

QWidget* mcpBox(SettingsPane& pane) {
  auto& model = pane.model();
  auto* content = new QWidget;
  auto* layout = stackedColumn(content, 4);
  auto* top = new QHBoxLayout;
  auto* name = label(".mcp.json", TextStyle::callout);
  name->setFont(font(TextStyle::callout, true));
  top->addWidget(name);
  top->addStretch();
  // Asks the model for the snippet at the click, while the label below shows the text as it was
  // when the pane was built.
  top->addWidget(copyButton(pane, [&model] { return model.mcpSnippet(); }, "mcp"));
  layout->addLayout(top);
  auto* snippet = code(QString::fromStdString(model.mcpSnippet()), content);
  // The snippet brings its own line breaks and indentation, and wrapping would blur the JSON's
  // structure.
  snippet->setWordWrap(false);
  snippet->setObjectName("mcpSnippet");
  layout->addWidget(snippet);
  return box(content);
}

}  // namespace

// Assembles the pane from top to bottom. The switch stands directly in the pane so it can always
// be reached, while everything below it goes into one `details` widget that is shown or hidden as
// a whole. The control callbacks keep a reference to the model, which must therefore outlive the
// returned pane.
SettingsPane* makeAutomationPane(SettingsModel& model) {
  auto* pane = new SettingsPane(model);
  pane->add(sectionHeader(settingsText("Automation"), settingsText("Remote browser control via HTTP API, CDP, and MCP")));
  // settingToggle writes the check box it creates through its last argument, so this pointer is
  // usable only after that call.
  QCheckBox* enabled = nullptr;
  pane->add(settingToggle(
      *pane, settingsText("Enable Automation"),
      [] {
        return settingsText("Start an HTTP server that lets external tools (Puppeteer, Playwright, Vudore Code, "
                            "Codex) create browser sessions and control them via CDP.");
      },
      [&model] { return model.automationEnabled(); }, [&model](bool on) { model.setAutomationEnabled(on); }, nullptr,
      &enabled));
  enabled->setObjectName("automationEnabled");

  auto* details = new QWidget;
  details->setObjectName("automationDetails");
  auto* layout = stackedColumn(details, 20);
  layout->addWidget(settingsDivider());

  // The field shows the model's port text and hands edits to setPortText, which leaves the stored
  // port alone when the text is not a port from 0 to 65535.
  auto* port = textField(
      *pane, [&model] { return model.portText(); }, [&model](const std::string& text) { model.setPortText(text); },
      false);
  port->setObjectName("automationPort");
  port->setPlaceholderText(settingsText("Port"));
  port->setFixedWidth(100);
  layout->addWidget(block(settingsText("API Port"),
                          settingsText("The port for the automation API server. Tools connect here to list profiles, "
                                       "create sessions, and get CDP endpoints."),
                          port));
  layout->addWidget(settingsDivider());

  auto* bind = new QWidget;
  auto* bindLayout = stackedColumn(bind, 8);
  auto* bindPicker = picker(
      *pane, 280, [] { return SettingsModel::bindChoices(); }, [&model] { return model.bindAddress(); },
      [&model](const std::string& address) { model.setBindAddress(address); }, true);
  bindPicker->setObjectName("bindAddress");
  bindLayout->addWidget(bindPicker, 0, Qt::AlignLeft);
  // Joins two separately translated sentences. The member call .arg() binds tighter than +, so %1
  // is filled only in the second sentence, with the token file's path, before the two are joined.
  QString exposure = settingsText("Binding to all interfaces exposes the automation API to your entire network. "
                                  "Anyone on your LAN can create browser sessions, execute JavaScript, and take "
                                  "screenshots. Only use this on trusted networks.") +
                     " " +
                     settingsText("Other machines must send the token from %1 as “Authorization: Bearer <token>”.")
                         .arg(QString::fromStdString(model.host().automationTokenPath.string()));
  auto* warning = warningBox(SettingsColors::named("orange", bind->palette()), QString(), exposure, 8);
  warning->setObjectName("bindWarning");
  bindLayout->addWidget(warning);
  // Ties the warning to the stored address instead of to the picker's signal, so a change made
  // elsewhere shows up at the next refresh too.
  pane->onRefresh([&model, warning] { warning->setVisible(model.allInterfacesWarningShown()); });
  layout->addWidget(block(settingsText("Bind Address"),
                          settingsText("Use 127.0.0.1 to only allow connections from this computer. Use 0.0.0.0 to "
                                       "allow connections from other machines on the network."),
                          bind));
  layout->addWidget(settingsDivider());
  layout->addWidget(block(settingsText("Usage"), settingsText("Once enabled, external tools can connect to the API:"),
                          usageBox(*pane)));
  layout->addWidget(settingsDivider());
  layout->addWidget(block(settingsText("API Reference"),
                          settingsText("HTTP endpoints available when automation is enabled:"), referenceBox(*pane)));
  layout->addWidget(settingsDivider());
  auto* mcp = block(settingsText("MCP Server"),
                    settingsText("Halcyte includes a built-in MCP server for Vudore Code, Openclaws, and other "
                                 "MCP-compatible AI tools. Add this to your MCP configuration:"),
                    mcpBox(*pane));
  // Appends a further note below the snippet. The cast relies on block() giving its widget a
  // vertical box layout through stackedColumn.
  static_cast<QVBoxLayout*>(mcp->layout())
      ->addWidget(description(settingsText("Add --debug to the args to include VM shell access and app state tools.")));
  layout->addWidget(mcp);
  // Hiding this one parent hides the port, address, usage, reference and MCP parts together; the
  // bind warning keeps its own visibility rule inside it.
  pane->onRefresh([&model, details] { details->setVisible(model.automationEnabled()); });
  pane->add(details);
  return pane;
}

}  // namespace halcyte
