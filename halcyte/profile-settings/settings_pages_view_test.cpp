// The Privacy & Safety, Extensions, VPN & Ads, Enterprise and Advanced pages
// offscreen: the rows they show for a few drafts and what their controls do.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "SandboxEngine/profiles/curated_extensions.h"
#include "halcyte/media/webcam_views_test_support.h"
#include "halcyte/profile-settings/profile_settings_view.h"
#include "testing/golden_image.h"

namespace halcyte {
namespace {

// Records the requested ids and never runs a completion, so a download stays pending and the tests
// see only what the page does by itself.
class PagesSilentCache final : public ExtensionCacheQueue {
 public:
  void download(const std::string& id, std::function<void(std::optional<std::string>)>) override {
    downloads.push_back(id);
  }
  void extractName(const std::string&, std::function<void(std::optional<std::string>)>) override {}
  std::vector<std::string> downloads;
};

// Answers each request with the paths in `next`, which stay in place for later calls, and keeps
// the request for inspection. An empty `next` acts as a cancelled choice.
class FixtureChooser final : public FileChooser {
 public:
  std::vector<std::filesystem::path> choose(const Request& request) override {
    requests.push_back(request);
    return next;
  }
  std::vector<std::filesystem::path> next;
  std::vector<Request> requests;
};

// The fakes, defaults, cache and chooser are fixture members while the views are locals of the
// test bodies, so the views are destroyed before the objects they point to.
class SettingsPagesViewTest : public ::testing::Test {
 protected:
  // Takes the settings by value: changing them afterwards does not reach inputs already built.
  // Tests set further fields, such as the disk and session flags, on the result before passing it
  // to show().
  ProfileSettingsInputs inputs(ProfileSettings settings, SettingsCategory category) {
    ProfileSettingsInputs in{.draft = Profile("Work", "", ProfileColor::blue, std::move(settings))};
    in.onSave = [](Profile) {};
    in.onCancel = [] {};
    in.initialCategory = category;
    return in;
  }
  std::unique_ptr<ProfileSettingsView> show(ProfileSettingsInputs in) {
    ProfileSettingsModel::Environment model{fakes.main, defaults};
    // Fixed answers for the network interfaces and webcam qualities keep the pages independent of
    // the machine that runs the tests.
    model.bridgedInterfaces = [] { return std::vector<VMConfig::BridgedInterface>(); };
    model.supportedQualities = [](const std::optional<std::string>&) {
      return std::vector<WebcamQuality>{WebcamQuality::high};
    };
    model.extensionCache = &cache;
    ProfileSettingsEnvironment environment{std::move(model), fakes.alerts, fakes.devices,
                                           [this] { return fakes.previewServices(); },
                                           [this] { return fakes.environment(); }};
    // The factory must give away ownership of a chooser, so it returns a thin forwarder. The view
    // can destroy that one while the fixture's `chooser` keeps its recorded requests.
    environment.fileChooser = [this](QWidget*) -> std::unique_ptr<FileChooser> {
      auto forward = std::make_unique<ForwardingChooser>(chooser);
      return forward;
    };
    auto view = std::make_unique<ProfileSettingsView>(std::move(in), std::move(environment));
    view->resize(680, 560);
    // With this attribute Qt treats the view as shown and lays it out, but puts no window on the
    // screen. Events are then processed so that pending layout work is finished before a test
    // measures anything.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->show();
    QApplication::processEvents();
    return view;
  }
  struct ForwardingChooser final : FileChooser {
    explicit ForwardingChooser(FixtureChooser& to) : to(to) {}
    std::vector<std::filesystem::path> choose(const Request& request) override { return to.choose(request); }
    FixtureChooser& to;
  };

  // Looks a widget up by object name. A miss is recorded as a failure and still returns null, so a
  // caller that goes on to use the pointer for several steps guards it with ASSERT_TRUE.
  template <class W>
  static W* named(QWidget& root, const char* name) {
    auto* widget = root.findChild<W*>(QString::fromUtf8(name));
    if (!widget) ADD_FAILURE() << "no " << name;
    return widget;
  }
  // Finds a box by its exact visible title, for switches the tests do not address by object name.
  static QCheckBox* checkbox(QWidget& root, const QString& title) {
    for (auto* box : root.findChildren<QCheckBox*>()) {
      if (box->text() == title) return box;
    }
    ADD_FAILURE() << "no checkbox " << title.toStdString();
    return nullptr;
  }
  // isVisibleTo asks whether the widget would be visible if `root` were, so a widget inside a
  // hidden section counts as hidden even when it was not hidden itself.
  static bool shown(QWidget* widget, QWidget& root) { return widget && widget->isVisibleTo(&root); }

  testing::WebcamViewFakes fakes;
  UserDefaults defaults{""};
  PagesSilentCache cache;
  FixtureChooser chooser;
};

TEST_F(SettingsPagesViewTest, PrivacyPageStoresTheUserAgentAsTyped) {
  auto view = show(inputs({}, SettingsCategory::privacy));
  auto* field = named<QPlainTextEdit>(*view, "userAgent");
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->placeholderText().startsWith("Mozilla/5.0 (X11; Linux x86_64)"));
  // The height of the empty field is the one-line baseline for the growth check below.
  int oneLine = field->height();
  QTest::keyClicks(field, "  Custom/1.0 ");
  EXPECT_EQ(view->model().settings().userAgent, "  Custom/1.0 ");
  // 600 characters must already reach the height limit: the 4000 set later have to give the same
  // height, which fails if the field still had room to grow.
  field->setPlainText(QString(600, 'x'));
  QApplication::processEvents();
  EXPECT_GT(field->height(), oneLine);
  int tall = field->height();
  field->setPlainText(QString(4000, 'x'));
  QApplication::processEvents();
  EXPECT_EQ(field->height(), tall) << "three lines at most, then it scrolls";

  // The phishing switch of a profile without retained data comes back off
  // while the persistence alert is up; Cancel leaves both off.
  fakes.alerts.holdSheets(true);
  auto* phishing = checkbox(*view, "AI Phishing Detection");
  // The draft is not persistent, so phishingRule gives askPersistence and the switch backs off
  // before anyone answers.
  phishing->click();
  EXPECT_FALSE(view->model().settings().phishingWarning);
  EXPECT_FALSE(phishing->isChecked());
  EXPECT_TRUE(view->model().showPhishingPersistenceAlert());
  ASSERT_EQ(fakes.alerts.shown().size(), 1u);
  EXPECT_EQ(fakes.alerts.shown()[0].alert.messageText, "Enable data persistence?");
  EXPECT_EQ(fakes.alerts.shown()[0].window, view->window());
  // The answer is chosen first and delivered when the held sheet is released, which is why the
  // checks above can look at the state while the alert is still open.
  fakes.alerts.answer(1);  // Cancel
  fakes.alerts.answerHeldSheet();
  EXPECT_FALSE(view->model().showPhishingPersistenceAlert());
  EXPECT_FALSE(view->model().settings().phishingWarning);
  EXPECT_FALSE(view->model().settings().persistent);
}

TEST_F(SettingsPagesViewTest, ExtensionsPageListsFollowTheSwitch) {
  ProfileSettings settings;
  // With native tabs off, nativeTabsRule(true, false) gives enable, so the click below takes
  // effect at once instead of raising the "Disable Native Tabs?" question.
  settings.nativeChrome = false;
  settings.userExtensions.push_back(UserExtension("Custom Tool", "aaaabbbbccccddddeeeeffffgggghhhh", false));
  auto view = show(inputs(settings, SettingsCategory::extensions));
  auto* lists = named<QWidget>(*view, "extensionLists");
  EXPECT_FALSE(shown(lists, *view));
  named<QCheckBox>(*view, "enableExtensions")->click();
  EXPECT_TRUE(shown(lists, *view));
  auto* content = named<QWidget>(*view, "customContent");
  EXPECT_FALSE(shown(content, *view)) << "the custom group opens collapsed";
  named<QToolButton>(*view, "customDisclosure")->click();
  EXPECT_TRUE(shown(content, *view));
  EXPECT_TRUE(shown(named<QWidget>(*view, "customList"), *view));

  named<QPushButton>(*view, "openExtensionURL")->click();
  auto* add = named<QPushButton>(*view, "addExtension");
  EXPECT_FALSE(add->isEnabled()) << "disabled while the field is empty";
  auto* field = named<QLineEdit>(*view, "extensionURL");
  // The button follows whether there is text, not whether the text is valid. The address is
  // checked on submission, here through Return, and the error label appears then.
  QTest::keyClicks(field, "not an address");
  EXPECT_TRUE(add->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  auto* error = named<QLabel>(*view, "extensionImportError");
  EXPECT_TRUE(shown(error, *view));
  EXPECT_TRUE(error->text().startsWith("Invalid Chrome Web Store URL."));

  // The recommended switch appends its entry and starts one download.
  const auto& recommended = CuratedExtensions::all()[0];
  auto* toggle = view->findChild<QCheckBox*>(QString::fromStdString("recommended-" + recommended.extensionID));
  ASSERT_TRUE(toggle);
  toggle->click();
  EXPECT_EQ(cache.downloads, std::vector<std::string>{recommended.extensionID});
  // One custom entry from the draft plus the recommended one make 2. The entry is there although
  // the download never completes, so adding it does not wait for the cache.
  EXPECT_EQ(view->model().settings().userExtensions.size(), 2u);
  // findChild returns a single match, here the button of the custom entry. The recommended entry
  // remains, giving a size of 1, yet the custom list hides because it counts custom entries only.
  named<QToolButton>(*view, "removeExtension")->click();
  EXPECT_EQ(view->model().settings().userExtensions.size(), 1u);
  EXPECT_FALSE(shown(named<QWidget>(*view, "customList"), *view)) << "no custom entry: no list";
}

TEST_F(SettingsPagesViewTest, VPNPageFollowsTheKindAndTheProxy) {
  ProfileSettings settings;
  settings.vpnMode = VPNMode::ikev2;
  settings.ikev2AuthMethod = IKEv2AuthMethod::certificate;
  settings.ikev2Server = "vpn.corp.example";
  auto in = inputs(settings, SettingsCategory::vpnAds);
  auto view = show(in);
  EXPECT_TRUE(shown(named<QWidget>(*view, "ikev2Section"), *view));
  EXPECT_FALSE(shown(named<QWidget>(*view, "openVPNSection"), *view));
  EXPECT_TRUE(named<QToolButton>(*view, "vpn-ikev2")->isChecked());
  // The certificate method swaps the password field for the certificate's passphrase field, and
  // the name label reads "None" because no file was imported.
  EXPECT_TRUE(shown(named<QWidget>(*view, "ikev2CertPass"), *view));
  EXPECT_FALSE(shown(named<QWidget>(*view, "ikev2Password"), *view));
  EXPECT_EQ(named<QLabel>(*view, "ikev2CertName")->text(), "None");
  EXPECT_FALSE(shown(named<QWidget>(*view, "ikev2ProxyCredentials"), *view));
  EXPECT_FALSE(shown(named<QWidget>(*view, "proxyNotice"), *view));
  // The image is taken at the size set in show() and before the next click changes the kind, so
  // either change would need a new golden.
  EXPECT_TRUE(testing::matchesGolden(view->grab().toImage(), "halcyte/profile-settings/goldens/vpn-ikev2-certificate.png"));

  named<QToolButton>(*view, "vpn-openVPN")->click();
  EXPECT_EQ(view->model().settings().vpnMode, VPNMode::openVPN);
  EXPECT_FALSE(named<QToolButton>(*view, "vpn-ikev2")->isChecked()) << "exclusive";
  EXPECT_TRUE(shown(named<QWidget>(*view, "openVPNSection"), *view));

  // With a proxy the picker and "Block Ads" are disabled; the section stays editable.
  settings.vpnMode = VPNMode::openVPN;
  // proxyActive needs both a host and a port above 0, so setting just one of these would leave the
  // picker enabled.
  settings.proxyHost = "proxy.corp.example";
  settings.proxyPort = 3128;
  // A second view is needed because the first one works on its own copy of the settings.
  auto proxied = show(inputs(settings, SettingsCategory::vpnAds));
  EXPECT_TRUE(shown(named<QWidget>(*proxied, "proxyNotice"), *proxied));
  EXPECT_FALSE(named<QWidget>(*proxied, "vpnModePicker")->isEnabled());
  EXPECT_FALSE(named<QWidget>(*proxied, "blockAds")->isEnabled());
  EXPECT_TRUE(named<QWidget>(*proxied, "openVPNPassword")->isEnabled());
  // The typed password is read back from the model's vpnSecrets(), not from its settings.
  QTest::keyClicks(named<QLineEdit>(*proxied, "openVPNPassword"), "pw");
  EXPECT_EQ(proxied->model().vpnSecrets().value(VPNSecrets::Secret::openVPNPassword), "pw");
}

TEST_F(SettingsPagesViewTest, EnterprisePortsAndCertificates) {
  auto view = show(inputs({}, SettingsCategory::enterprise));
  auto* port = named<QLineEdit>(*view, "proxyPort");
  EXPECT_EQ(port->text(), "0");
  // Selecting everything first makes the typed keys replace the old number instead of extending
  // it.
  port->selectAll();
  QTest::keyClicks(port, "65536");
  // The value is stored as typed, although it is one above the largest TCP port, 65535.
  EXPECT_EQ(view->model().settings().proxyPort, 65536);
  port->selectAll();
  QTest::keyClicks(port, "99999999999999999999");
  // Each keystroke is parsed. Eighteen nines fit, while nineteen exceed the 64-bit maximum of
  // 9223372036854775807, so the value stays at eighteen although twenty were typed.
  EXPECT_EQ(view->model().settings().proxyPort, 999999999999999999) << "the last text that fitted 64 bits";
  port->selectAll();
  QTest::keyClicks(port, "12,345");
  // The text parses up to "12"; from the comma on it no longer does, and 12 is kept.
  EXPECT_EQ(view->model().settings().proxyPort, 12) << "no digit grouping";

  // The port is 12 by now, so it is the empty host that keeps the credentials hidden.
  EXPECT_FALSE(shown(named<QWidget>(*view, "proxyCredentials"), *view));
  QTest::keyClicks(named<QLineEdit>(*view, "proxyHost"), " ");
  EXPECT_TRUE(shown(named<QWidget>(*view, "proxyCredentials"), *view)) << "a space counts";

  // The file does not exist, so the real read fails, and the label shows the file's name without
  // its folder, followed by the system's error text.
  chooser.next = {"/nonexistent/root.pem"};
  named<QPushButton>(*view, "addCertificate")->click();
  ASSERT_EQ(chooser.requests.size(), 1u);
  EXPECT_TRUE(chooser.requests[0].allowsMultipleSelection);
  EXPECT_EQ(named<QLabel>(*view, "caImportError")->text(), "root.pem: No such file or directory");
}

TEST_F(SettingsPagesViewTest, AdvancedPageNoticesAndEncryption) {
  ProfileSettings settings;
  settings.allowAutomation = true;
  settings.traceLevel = TraceLevel::headers;
  auto view = show(inputs(settings, SettingsCategory::advanced));
  // The draft allows automation while the automation key in `defaults` has not been set, which is
  // the one combination showsAutomationNotice accepts.
  EXPECT_TRUE(shown(named<QWidget>(*view, "automationNotice"), *view));
  EXPECT_TRUE(shown(named<QWidget>(*view, "headersNotice"), *view));
  EXPECT_FALSE(shown(named<QWidget>(*view, "fullNotice"), *view));
  EXPECT_TRUE(shown(named<QWidget>(*view, "autoStart"), *view));
  // `persistent` is still off in this draft, so the note stands in for the encryption row. The
  // second view below turns it on.
  EXPECT_FALSE(shown(named<QWidget>(*view, "encryptionRow"), *view));
  EXPECT_TRUE(shown(named<QWidget>(*view, "encryptionNote"), *view));
  defaults.set(ProfileSettingsModel::kAutomationEnabledKey, true);
  // The change of the default reaches the page through the main executor, so its pending work must
  // run before the notice can disappear.
  fakes.main.runPending();
  EXPECT_FALSE(shown(named<QWidget>(*view, "automationNotice"), *view)) << "follows the switch live";
  auto* levels = named<QComboBox>(*view, "captureLevel");
  // Emits the signal Qt sends for a user's choice; setting the index from code would not emit it.
  // Index 0 hides the auto-start row that the headers level showed.
  levels->activated(0);
  EXPECT_FALSE(shown(named<QWidget>(*view, "autoStart"), *view));

  settings.persistent = true;
  auto in = inputs(settings, SettingsCategory::advanced);
  // A disk together with an open session is the one case where encryptionToggleEnabled is false,
  // and the tooltip tells the user why.
  in.profileDiskExists = true;
  in.hasActiveSession = true;
  auto session = show(in);
  auto* encrypt = checkbox(*session, "Encrypt Browsing Data");
  EXPECT_FALSE(encrypt->isEnabled());
  EXPECT_EQ(encrypt->toolTip(), "Close the session before deleting browsing data");
}

}  // namespace
}  // namespace halcyte
