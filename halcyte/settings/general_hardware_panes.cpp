// The General pane (the two profile pickers) and the Hardware pane (renderer,
// memory, processors, energy mode, kernel options).

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/settings/settings_panes.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {

using namespace SettingsRows;

// Builds two rows of the same shape, each a picker beside its explanation. A picker gets three
// callbacks: one for the list of choices, one for the current ID and one that stores a new ID.
// They hold the model by reference, so the model must outlive the pane.
SettingsPane* makeGeneralPane(SettingsModel& model) {
  auto* pane = new SettingsPane(model);
  pane->add(sectionHeader(settingsText("General"), settingsText("App-wide preferences")));
  // The text passed to profileChoices is what sets this list apart from the links list below: here
  // the extra choice means the last used profile, there it means asking each time.
  auto* launch = picker(
      *pane, 260, [&model] { return model.profileChoices(settingsText("Last Used Profile").toStdString()); },
      [&model] { return model.launchProfileID(); }, [&model](const std::string& id) { model.setLaunchProfileID(id); },
      false);
  launch->setObjectName("launchProfile");
  pane->add(settingRow(settingsText("Open New Windows With"),
                       settingsText("The profile preselected in the profile chooser shown before each new browser "
                                    "session. “Last Used Profile” picks the one you used most recently. You can also "
                                    "set this from the profile menu in any window."),
                       launch));
  auto* line = hairline();
  pane->add(line);
  auto* links = picker(
      *pane, 260, [&model] { return model.profileChoices(settingsText("Ask Every Time").toStdString()); },
      [&model] { return model.linksProfileID(); }, [&model](const std::string& id) { model.setLinksProfileID(id); },
      false);
  links->setObjectName("linksProfile");
  pane->add(settingRow(settingsText("Default Profile for Links"),
                       settingsText("When Halcyte is your default browser, links clicked in other apps open with this "
                                    "profile. Choose “Ask Every Time” to pick a profile on each click."),
                       links));
  return pane;
}

namespace {

// Builds the kernel options part: headline, explanation, text field, warning and reset button in
// one column. The last two are created once and then only shown or hidden, so the field never has
// to be rebuilt while someone is typing in it.
QWidget* kernelOptionsView(SettingsPane& pane) {
  auto& model = pane.model();
  auto* block = new QWidget;
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(label(settingsText("Kernel Boot Options"), TextStyle::headline));
  QString about = settingsText("Additional Linux kernel command-line parameters appended to the virtual machine boot "
                               "command.");
  // The SME remark concerns an ARM feature, so it is added only when the host is arm64. The host
  // is read once, while the pane is being built.
  if (model.host().arm64) {
    about += " " + settingsText("The default disables SME to work around a crash on Apple M4 processors.");
  }
  layout->addWidget(description(about));
  auto* field = textField(
      pane, [&model] { return model.extraKernelOptions(); },
      [&model](const std::string& text) { model.setExtraKernelOptions(text); }, true);
  field->setObjectName("kernelOptions");
  layout->addWidget(field);
  QString body = settingsText("Only change this if you know what you are doing.");
  // Matches the condition on the explanation above, so other hosts are not told about an option
  // that does not concern them.
  if (model.host().arm64) body += " " + settingsText("Removing arm64.nosme may cause crashes on Apple M4 processors.");
  body += " " + settingsText("Invalid options may prevent the browser from booting.");
  auto* warning = warningBox(SettingsColors::named("red", block->palette()),
                             settingsText("Incorrect kernel options will prevent the browser from booting."), body, 8);
  layout->addWidget(warning);
  auto* reset = new QPushButton(settingsText("Reset to Default"));
  reset->setObjectName("kernelReset");
  reset->setFont(font(TextStyle::callout));
  // Passing the button as the context object ties the connection to its lifetime. The callback
  // changes only the model; the field and the warning follow through their own refresh.
  QObject::connect(reset, &QPushButton::clicked, reset, [&model] { model.resetKernelOptions(); });
  layout->addWidget(reset, 0, Qt::AlignLeft);
  // One answer from the model drives both widgets, so the reset button is offered exactly when the
  // warning is shown.
  pane.onRefresh([&model, warning, reset] {
    bool shown = model.kernelOptionsWarningShown();
    warning->setVisible(shown);
    reset->setVisible(shown);
  });
  return block;
}

}  // namespace

// Builds the pane's rows in display order, with dividers between them. Each control reads and
// writes through the model, and the object names set along the way let a control be found without
// relying on its position or translated text.
SettingsPane* makeHardwarePane(SettingsModel& model) {
  auto* pane = new SettingsPane(model);
  pane->add(sectionHeader(settingsText("Hardware"), settingsText("Resources allocated to each browser session")));
  // Filled in by settingToggle through its last argument; it must not be used before that call
  // returns.
  QCheckBox* metal = nullptr;
  pane->add(settingToggle(
      *pane, settingsText("Use GPU Renderer"),
      [&model] {
        // The explanation is a callback, not a fixed text, because it depends on whether the
        // renderer can be chosen here. The same query decides below whether the switch is
        // editable, so the text and the switch's state agree.
        return model.metalRendererEditable()
                   ? settingsText("Accelerates graphics and supported video playback. Applies to new browser "
                                  "windows; requires a rebuilt image.")
                   : settingsText("Requires the virglrenderer GPU renderer with KVM, which this computer does not "
                                  "offer. Software rendering remains available.");
      },
      [&model] { return model.metalRendererShown(); }, [&model](bool on) { model.setMetalRendererEnabled(on); },
      [&model] { return model.metalRendererEditable(); }, &metal));
  metal->setObjectName("metalRenderer");
  pane->add(settingsDivider());

  // Memory is chosen as a whole number of gigabytes. The current entry comes from
  // memorySelection(), and a choice is stored through setMemoryGB().
  auto* memory = integerPicker(
      *pane, 200, [] { return SettingsModel::memoryChoices(); }, [&model] { return model.memorySelection(); },
      [&model](std::int64_t gb) { model.setMemoryGB(gb); }, true);
  memory->setObjectName("memory");
  pane->add(settingRow(settingsText("Memory"),
                       settingsText("How much RAM each browser gets. 2 GB works for most websites. Increase to "
                                    "4 GB or more for heavy web apps."),
                       memory));
  pane->add(settingsDivider());

  auto* cpu = integerPicker(
      *pane, 200,
      [&model] {
        auto choices = model.cpuChoices();
        // Rewrites the first entry's label so that it names the number the automatic choice stands
        // for: with autoCPU() at 4 it reads "Automatic (4)". Only the label in this local copy
        // changes, not the entry's value. The list must not be empty, and the automatic entry has
        // to stay first.
        choices.front().label = settingsText("Automatic (%1)").arg(model.autoCPU()).toStdString();
        return choices;
      },
      [&model] { return model.cpuCount(); }, [&model](std::int64_t n) { model.setCPUCount(n); }, false);
  cpu->setObjectName("cpuCount");
  pane->add(settingRow(settingsText("CPU Cores"),
                       settingsText("Number of processor cores available to the browser. Automatic uses half of the "
                                    "cores of this computer, at least 2 and at most 12."),
                       cpu));
  pane->add(settingsDivider());

  // Energy modes are stored as strings, so this uses the text picker, unlike memory and
  // processors, whose values are integers.
  auto* energy = picker(
      *pane, 200, [] { return SettingsModel::energyChoices(); }, [&model] { return model.energyMode(); },
      [&model](const std::string& mode) { model.setEnergyMode(mode); }, true);
  energy->setObjectName("energyMode");
  pane->add(settingRow(settingsText("Energy Mode"),
                       settingsText("Controls when idle browser sessions pause to save battery. Automatic follows "
                                    "your desktop’s power-saver mode. Low Power pauses after 3 minutes of inactivity "
                                    "regardless. High Power never pauses."),
                       energy));
  pane->add(settingsDivider());
  // Added directly instead of through settingRow, because this part stacks its own headline,
  // field, warning and button.
  pane->add(kernelOptionsView(*pane));
  // Takes up the spare height, so the footnote added after it sits at the bottom of the pane.
  // Anything added later would land below the footnote.
  pane->column()->addStretch();
  auto* footnote = label(settingsText("Changes take effect when the next browser session starts."), TextStyle::caption);
  // The colour is derived from the label's own palette, so it has to be set after the label
  // exists.
  SetupStyle::setTextColor(footnote, SetupStyle::tertiary(footnote->palette()));
  pane->add(footnote);
  return pane;
}

}  // namespace halcyte
