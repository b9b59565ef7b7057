// The Performance page: six switches; the renderer and WebGL rows need GPU
// acceleration, the renderer row also the host's GPU renderer.

#include "halcyte/profile-settings/settings_pages.h"

namespace halcyte {
namespace {

namespace Rows = ProfileSettingsRows;
using settings_text::tr;

}  // namespace

// Four of the switches only set their own field; GPU acceleration and the two rows that depend on
// it need more. All callbacks read the model when called, so the rows follow changes made by one
// another.
void buildPerformancePage(ProfileSettingsPage& page) {
  ProfileSettingsModel& model = page.model();
  // Covers switches with no condition and no side effect on this page. The description pointer is
  // kept for later translation, so it must outlive the page, as a literal does.
  auto plain = [&page, &model](const char* title, const char* description, bool ProfileSettings::*field) {
    return Rows::settingToggle(page, {tr(title), [description] { return tr(description); },
                                      [&model, field] { return model.settings().*field; },
                                      [&model, field](bool on) { model.setToggle(field, on); }});
  };

  page.add(Rows::sectionHeader(tr("Performance"), tr("Control how the browser uses your computer\u2019s hardware")));
  // Goes through setEnableGPU and not setToggle, because switching the GPU off also clears
  // enableWebGL. After off and on again, WebGL stays off until the user turns it on, while the
  // renderer switch still has its earlier value.
  page.add(Rows::settingToggle(
      page, {tr("GPU Acceleration"),
             [] {
               return tr("Uses your computer\u2019s graphics chip to make web pages render faster. Turn this off if "
                         "you notice visual glitches or display problems.");
             },
             [&model] { return model.settings().enableGPU; }, [&model](bool on) { model.setEnableGPU(on); }}));
  page.add(Rows::settingsDivider());
  // This row's description is worked out from the model, so its text changes with
  // rendererAvailable(). The switch edits the field enableMetalRenderer, whatever its title says.
  page.add(Rows::settingToggle(
      page, {tr("OpenGL Renderer"),
             [&model] {
               return model.rendererAvailable()
                          ? tr("Accelerates this profile with the OpenGL renderer. Applies to new windows when the GPU "
                               "renderer is also enabled in the app settings.")
                          : tr("Requires the virglrenderer GPU renderer with KVM on this computer.");
             },
             [&model] { return model.settings().enableMetalRenderer; },
             [&model](bool on) { model.setToggle(&ProfileSettings::enableMetalRenderer, on); },
             [&model] { return model.rendererRowEnabled(); }, std::nullopt,
             [&model] { return !model.rendererRowEnabled(); }}));
  page.add(Rows::settingsDivider());
  // The last two conditions here, as in the renderer row, are exact opposites drawn from one
  // query, so they must be changed together. The getter shows enableWebGL itself, which
  // setEnableGPU has already cleared when the GPU goes off.
  page.add(Rows::settingToggle(
      page, {tr("WebGL"),
             [] {
               return tr("Lets websites display 3D graphics and interactive content. Required by some games, maps, "
                         "and data visualizations.");
             },
             [&model] { return model.settings().enableWebGL; },
             [&model](bool on) { model.setToggle(&ProfileSettings::enableWebGL, on); },
             [&model] { return model.webGLRowEnabled(); }, std::nullopt,
             [&model] { return !model.webGLRowEnabled(); }}));
  page.add(Rows::settingsDivider());
  // From here on the rows depend on no other setting, so the plain helper is enough.
  page.add(plain("Zero-Copy Rasterization",
                 "Reduces memory copies during page rendering. Improves performance on most systems.",
                 &ProfileSettings::enableZeroCopy));
  page.add(Rows::settingsDivider());
  page.add(plain("Smooth Scrolling",
                 "Animates mouse-wheel scrolling for a smoother feel. Trackpad scrolling always follows your fingers "
                 "exactly.",
                 &ProfileSettings::enableSmoothScrolling));
  page.add(Rows::settingsDivider());
  page.add(plain("Strict Site Isolation",
                 "Runs every website in its own process, which protects sites from each other but costs a lot of "
                 "memory on ad-heavy pages (dozens of processes for one tab). Off keeps a separate process only for "
                 "sites you sign in to.",
                 &ProfileSettings::strictSiteIsolation));
}

}  // namespace halcyte
