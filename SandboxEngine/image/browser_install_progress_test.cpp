/*
 * Feeds event sequences to BrowserInstallProgress and checks the fraction and status text it shows
 * afterwards. The table tests send their steps through play(), which keeps one model for a whole
 * sequence, so an expected value depends on the events before it. The other tests drive a model
 * directly to cover translation, overlong lines and random streams. The string lookup is state
 * shared beyond a single model, so the test that sets it also puts it back.
 */
#include "SandboxEngine/image/browser_install_progress.h"

#include <gtest/gtest.h>

#include <random>

#include "SandboxEngine/image/localized_string.h"

namespace halcyte {
namespace {

using E = ProgressEvent;

// One event and what the model shows afterwards (absent: not checked).
struct Step {
  ProgressEvent event;
  std::optional<double> fraction;
  std::optional<std::string> status;
};

// Applies the events in order to the caller's model, so an unfinished console line carries over to
// the next step. An absent value skips only the check, not the event. The printed step number
// counts from 0.
void play(const std::vector<Step>& steps, BrowserInstallProgress& model, const char* name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    model.note(steps[i].event);
    if (steps[i].fraction) {
      // Values such as 0.55 x 0.45 = 0.2475 are only approximate in a double, hence the tolerance.
      EXPECT_NEAR(model.fraction(), *steps[i].fraction, 1e-9) << name << " step " << i;
    }
    if (steps[i].status) {
      EXPECT_EQ(model.status(), *steps[i].status) << name << " step " << i;
    }
  }
}

// The table expects the image download at 0 to 0.55, expansion at 0.55 to 0.70, vmlinuz at 0.70 to
// 0.73 and the tools at 0.78 to 0.80. So 45% of the download gives 0.55 x 0.45 = 0.2475, and 50%
// of the expansion 0.55 + 0.15 x 0.5 = 0.625. 150% is held at the band's end, and vmlinuz at 10%
// after a finished initrd leaves 0.76 standing.
TEST(BrowserInstallProgress, HostMessagesMapOntoTheirBands) {
  // Byte counts matter only during the tools download: 50 of 100 gives 0.78 + 0.02 x 0.5 = 0.79,
  // while the same event earlier, or 100 of 100 after the personalizing message, changes nothing.
  // A total of 0 leaves the fraction alone. A percentage is cut from the status, but a bare "%"
  // stays. Non-ASCII digits are cut too, yet not read as a number.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fresh model", {{E::install(0.5), 0.0, ""}}},
      {"step start", {{E::stepStart("Personalizing image"), 0.0, "Personalizing image\u2026"}}},
      {"image download in capitals",
       {{E::message("Fetching image catalog\u2026"), 0.01, "Fetching image catalog\u2026"},
        {E::message("DOWNLOADING Test image (1 GB)\u2026 45%"), 0.2475, "DOWNLOADING Test image (1 GB)\u2026"},
        {E::message("Downloading Test image (1 GB)\u2026 150%"), 0.55, std::nullopt}}},
      {"percent sign without digits",
       {{E::message("Downloading Test image (1 GB)\u2026%"), 0.0, "Downloading Test image (1 GB)\u2026%"},
        {E::message("Expanding image\u2026%"), 0.55, "Expanding image\u2026%"}}},
      {"expansion and boot files",
       {{E::message("Expanding image\u2026 50%"), 0.625, "Expanding image\u2026"},
        {E::message("Downloading vmlinuz (9 MB)\u2026"), 0.70, std::nullopt},
        {E::message("Downloading vmlinuz (9 MB)\u2026 50%"), 0.715, std::nullopt},
        {E::message("Downloading initrd (9 MB)\u2026 100%"), 0.76, std::nullopt},
        {E::message("Downloading vmlinuz (9 MB)\u2026 10%"), 0.76, "Downloading vmlinuz (9 MB)\u2026"}}},
      {"non-ASCII digits",
       {{E::message("Expanding image\u2026 \u0665\u0660%"), 0.55, "Expanding image\u2026"}}},
      {"customisation tools by bytes",
       {{E::download(50, 100), 0.0, std::nullopt},
        {E::message("Downloading customization tools (1 of 2) (5 MB)\u2026"), 0.78, std::nullopt},
        {E::download(50, 0), 0.78, std::nullopt},
        {E::download(50, 100), 0.79, std::nullopt},
        {E::message("Personalizing image (fonts, keyboard, locale)\u2026"), 0.79, std::nullopt},
        {E::download(100, 100), 0.79, std::nullopt},
        {E::message("Base image ready at /x (y)"), 1.0, "Base image ready at /x (y)"}}},
  };
  // A new model for each case, because a fraction that never falls would carry one case's height
  // into the next.
  for (const auto& c : cases) {
    BrowserInstallProgress model;
    play(c.steps, model, c.name);
  }
}

TEST(BrowserInstallProgress, GuestMarkersMeasureFromThePersonalisationBase) {
  auto line = [](std::string text) { return E::consoleOutput("[browser-postinstall] " + text + "\n"); };
  // Without an announcement the base moves up to the fraction already reached: the first END gives
  // 0.99 x 0.9 = 0.891, the second 0.891 + 0.9 x 0.099 = 0.9801. With one step announced the base
  // stays at 0, so a second step adds nothing. In the line-break case, "all done" counts only once
  // its CR arrives.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"four announced steps",
       {{E::message("Customizing the image: downloading tools\u2026"), 0.78, std::nullopt},
        {E::download(100, 100), 0.80, std::nullopt},
        {E::message("Installing recommended packages (4 step(s)) and personalizing\u2026"), 0.80, std::nullopt},
        {line("BEGIN step  fonts\t"), 0.887875, "Installing fonts\u2026"},
        {line("END   step fonts"), 0.89975, "Installed fonts"},
        {line("running final e2fsck"), 0.9805, "Checking filesystem integrity\u2026"},
        {line("all done"), 0.99, "Finalizing\u2026"},
        {E::message("Base image ready at /x"), 1.0, std::nullopt}}},
      {"more steps than announced stay within the steps' band",
       {{E::message("Personalizing image (1 step(s))"), 0.0, std::nullopt},
        {line("END   step a"), 0.891, std::nullopt},
        {line("BEGIN step b"), 0.891, "Installing b\u2026"}}},
      {"end markers without an announcement",
       {{line("END   step a"), 0.891, "Installed a"}, {line("END   step b"), 0.891 + 0.9 * (0.99 - 0.891), std::nullopt}}},
      {"lines that are not guest markers",
       {{E::consoleOutput("BEGIN step x\n[BROWSER-POSTINSTALL] all done\n[browser-postinstall] BEGIN step \n"), 0.0, ""},
        {E::consoleOutput("[browser-postinstall-chroot] mounting installed system\n"), 0.0297,
         "Preparing the downloaded image\u2026"},
        {line("copying 12 macOS font files"), std::nullopt, "copying 12 macOS font files"}}},
      {"line breaks",
       {{E::consoleOutput("[browser-postinstall] personal"), 0.0, ""},
        {E::consoleOutput("ising: de\r\n[browser-postinstall] entering image chroot\r"), 0.43164, std::nullopt},
        {E::consoleOutput("\n[browser-postinstall] all done"), 0.43164, std::nullopt},
        {E::consoleOutput("\r"), 0.99, "Finalizing\u2026"}}},
  };
  for (const auto& c : cases) {
    BrowserInstallProgress model;
    play(c.steps, model, c.name);
  }
}

TEST(BrowserInstallProgress, StatusesGoThroughTheLookup) {
  // Translating one key and returning an empty string for the rest covers both paths: a pattern
  // with its %@ filled in, and the fallback to the key.
  setLocalizedStringLookup([](std::string_view key) -> std::string {
    if (key == "Installing %@\u2026") return "Installiere %@\u2026";
    return {};
  });
  BrowserInstallProgress model;
  model.note(E::consoleOutput("[browser-postinstall] BEGIN step fonts\n"));
  EXPECT_EQ(model.status(), "Installiere fonts\u2026");
  model.note(E::consoleOutput("[browser-postinstall] all done\n"));
  EXPECT_EQ(model.status(), "Finalizing\u2026");  // no translation: the key
  // Left in place, the lookup would hand translated texts to tests that run later in the same
  // process.
  setLocalizedStringLookup({});
}

// A line longer than the cap is dropped whole, marker and all; the next one counts.
TEST(BrowserInstallProgress, AnOverlongConsoleLineIsDropped) {
  BrowserInstallProgress model;
  // The marker stands at the front, so keeping the start of the line and cutting only the excess
  // would still show it. The line reaches 31 + 64 x 1024 = 65567 bytes before its line feed.
  model.note(E::consoleOutput("[browser-postinstall] all done "));
  for (int i = 0; i < 64; ++i) model.note(E::consoleOutput(std::string(1024, 'x')));
  model.note(E::consoleOutput("\n"));
  EXPECT_EQ(model.fraction(), 0.0);
  model.note(E::consoleOutput("[browser-postinstall] all done\n"));
  EXPECT_NEAR(model.fraction(), 0.99, 1e-9);
}

TEST(BrowserInstallProgress, TheFractionNeverFallsOverRandomStreams) {
  // Some console entries lack a line feed and so join the console text drawn next. Percentages
  // that go back and a download of 20 out of 10 are included on purpose.
  const std::vector<ProgressEvent> vocabulary = {
      E::message("Fetching image catalog\u2026"), E::message("Downloading X image (1 GB)\u2026 70%"),
      E::message("Downloading X image (1 GB)\u2026 3%"), E::message("Expanding image\u2026 20%"),
      E::message("Downloading vmlinuz (1 MB)\u2026 90%"), E::message("Downloading initrd (1 MB)\u2026"),
      E::message("Downloading customization tools (1 of 2) (1 MB)\u2026"),
      E::message("Installing recommended packages (3 step(s)) and personalizing\u2026"),
      E::message("Personalizing image (fonts, keyboard, locale)\u2026"), E::message("Base image ready at /x"),
      E::download(7, 10), E::download(20, 10), E::stepStart("Personalizing image"), E::stepDone("Personalizing image"),
      E::consoleOutput("[browser-postinstall] BEGIN step a\n"), E::consoleOutput("[browser-postinstall] END   step a"),
      E::consoleOutput("\r\n"), E::consoleOutput("[browser-postinstall] running final e2fsck\n"),
      E::consoleOutput("[browser-postinstall] all done\n"), E::consoleOutput("[browser-postinstall] mounting"),
      E::consoleOutput(" installed system\n"),
  };
  // The fixed seed gives the same 200 streams of 60 events on every run, so a failure can be
  // repeated.
  std::mt19937 random(24);
  for (int stream = 0; stream < 200; ++stream) {
    BrowserInstallProgress model;
    double last = 0;
    for (int i = 0; i < 60; ++i) {
      model.note(vocabulary[random() % vocabulary.size()]);
      ASSERT_GE(model.fraction(), last);
      ASSERT_LE(model.fraction(), 1.0);
      last = model.fraction();
    }
  }
}

}  // namespace
}  // namespace halcyte
