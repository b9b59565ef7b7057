// halcyte_screenshot: a PNG of a session's page, optionally after a viewport
// override and a consent-banner click, of the viewport, one element or the
// whole page; inline as Base64 or saved as a PNG file on the host.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Platform/core/encoding.h"
#include "Platform/core/paths.h"
#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_results.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// The viewport's "width" or "height": an integer or a number truncated toward
// zero (absent: 0); a number that is not finite or beyond the 64-bit range is
// refused rather than converted.
std::int64_t viewportDimension(const json& viewport, const char* key) {
  auto it = viewport.find(key);
  if (it == viewport.end() || !it->is_number()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  double value = it->get<double>();
  if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0)
    throw MCPError::apiFailed(std::string("Invalid viewport ") + key +
                              ": must be a finite number within the 64-bit integer range");
  return static_cast<std::int64_t>(std::trunc(value));
}

double viewportScale(const json& viewport) {
  auto it = viewport.find("deviceScaleFactor");
  if (it == viewport.end() || !it->is_number()) return 1.0;
  double value = it->get<double>();
  if (!std::isfinite(value)) throw MCPError::apiFailed("Invalid viewport deviceScaleFactor: must be a finite number");
  return value;
}

// A member of a script's box, as it came (absent or not a number: `fallback`).
json boxMember(const json& box, const char* key, double fallback) {
  auto it = box.find(key);
  return it != box.end() && it->is_number() ? *it : json(fallback);
}

std::string elementBoxScript(const std::string& literal) {
  return "    (() => {\n        const el = document.querySelector(" + literal +
         ");\n        if (!el) return null;\n        const r = el.getBoundingClientRect();\n        return {x: r.x, "
         "y: r.y, width: r.width, height: r.height, scale: window.devicePixelRatio};\n    })()";
}

const char* const kPageSizeScript =
    "    (() => {\n        const e = document.documentElement, b = document.body;\n        return {\n            "
    "width: Math.max(e.scrollWidth, b ? b.scrollWidth : 0, e.clientWidth),\n            height: "
    "Math.max(e.scrollHeight, b ? b.scrollHeight : 0, e.clientHeight),\n            scale: window.devicePixelRatio,\n"
    "        };\n    })()";

const char* const kConsentScript = R"JS((() => {
  const selectors = ["#onetrust-accept-btn-handler", "#CybotCookiebotDialogBodyButtonAccept",
    "#CybotCookiebotDialogBodyLevelButtonAccept", ".truste-button1", ".truste-consent-button",
    ".qc-cmp2-summary-buttons button[mode='primary']", "[aria-label='AGREE']", "[aria-label='Accept all']",
    "[data-testid='uc-accept-all-button']", ".fc-cta-consent", ".cookie-accept", "#accept-cookies"];
  for (const selector of selectors) {
    const el = document.querySelector(selector);
    if (el && el.offsetParent !== null) { el.click(); return selector; }
  }
  const words = /^(accept|accept all|agree|i agree|i accept|got it|ok|continue|allow all|allow|dismiss|close)$/i;
  for (const el of document.querySelectorAll("button, [role='button'], a")) {
    if (el.offsetParent === null) continue;
    const text = (el.innerText || el.textContent || "").trim();
    if (text && words.test(text)) { el.click(); return text; }
  }
  return null;
})())JS";

// A leading "~" or "~user" as that home directory; anything else unchanged.
fs::path expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  auto slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string home;
  if (user.empty()) {
    if (const char* env = std::getenv("HOME"); env && *env) {
      home = env;
    } else if (const passwd* entry = ::getpwuid(::getuid())) {
      home = entry->pw_dir;
    }
  } else if (const passwd* entry = ::getpwnam(user.c_str())) {
    home = entry->pw_dir;
  }
  if (home.empty()) return path;
  return home + rest;
}

// What `path` holds now may be replaced only by a PNG: nothing at all, or a
// regular PNG file. A link in the last place is refused, never followed or
// replaced, so that the name cannot lead the write to another file. Links
// among the directories on the way are followed: they are the user's own (a
// home folder on another disk, say), and nothing the tool is asked to do
// makes one.
void checkReplaceable(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    throw MCPError::apiFailed(SystemError::fromErrno("stat " + path.string()).description());
  }
  if (S_ISLNK(status.st_mode)) throw MCPError::apiFailed("Refusing to write through the symbolic link " + path.string());
  if (!S_ISREG(status.st_mode)) throw MCPError::apiFailed("Refusing to replace " + path.string() + ": not a regular file");
  std::ifstream file(path, std::ios::binary);
  std::string head(kPNGSignature.size(), '\0');
  if (!file.read(head.data(), static_cast<std::streamsize>(head.size())) || head != kPNGSignature)
    throw MCPError::apiFailed("Refusing to replace " + path.string() + ": not a PNG file");
}

// The directories of `directory` and its ancestors that do not exist yet,
// innermost first; "." and ".." name directories that are there already.
std::vector<fs::path> missingDirectories(const fs::path& directory) {
  std::vector<fs::path> missing;
  for (fs::path at = directory; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    std::error_code error;
    if (fs::symlink_status(at, error).type() != fs::file_type::not_found) break;
    if (at.filename() != "." && at.filename() != "..") missing.push_back(at);
  }
  return missing;
}

// Removes what a failed save made, innermost first; only empty directories go.
void removeDirectories(const std::vector<fs::path>& made) {
  for (const auto& directory : made) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(directory, error)) && fs::is_empty(directory, error)) fs::remove(directory, error);
  }
}

std::string savePNG(const std::string& base64, const std::string& outputPath) {
  auto bytes = base64Decode(base64);
  if (!bytes || !std::string_view(*bytes).starts_with(kPNGSignature))
    throw MCPError::apiFailed("Screenshot returned no decodable PNG data");
  fs::path path = expandTilde(outputPath);
  // Checked before anything is made, so a refused write leaves no directory behind.
  checkReplaceable(path);
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::vector<fs::path> made = missingDirectories(parent);
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) {
      removeDirectories(made);
      throw MCPError::apiFailed(SystemError{"create directory " + parent.string(), error.value()}.description());
    }
    // A path through ".." names its target only once the directories exist: checked again.
    try {
      checkReplaceable(path);
    } catch (...) {
      removeDirectories(made);
      throw;
    }
  }
  // A temporary file beside the target, renamed over it.
  if (auto written = writeFileAtomically(path, *bytes); !written) throw MCPError::apiFailed(written.error().description());
  return "Saved " + std::to_string(bytes->size()) + " bytes to " + path.string();
}

}  // namespace

json MCPServerImpl::toolScreenshot(const json& args) {
  std::string session = mcp::requireSession(args);
  auto page = cdp(session);
  auto selector = mcp::stringArgument(args, "selector");
  bool fullPage = mcp::boolArgument(args, "fullPage").value_or(false);
  auto outputPath = mcp::stringArgument(args, "outputPath");
  if (outputPath && outputPath->empty()) outputPath.reset();
  // Checked before anything changes on the page.
  if (outputPath && !outputPath->ends_with(".png")) throw MCPError::apiFailed("outputPath must end in \".png\"");

  if (auto viewport = args.find("viewport"); viewport != args.end() && viewport->is_object()) {
    std::int64_t width = viewportDimension(*viewport, "width");
    std::int64_t height = viewportDimension(*viewport, "height");
    if (width != 0 || height != 0) {
      page->send("Emulation.setDeviceMetricsOverride", json{{"width", width},
                                                            {"height", height},
                                                            {"deviceScaleFactor", viewportScale(*viewport)},
                                                            {"mobile", false}});
    } else {
      try {
        page->send("Emulation.clearDeviceMetricsOverride", json::object());
      } catch (const MCPError&) {
      }
    }
  }

  if (mcp::boolArgument(args, "dismissBanners") == true) {
    try {
      page->evaluate(kConsentScript);
    } catch (const MCPError&) {
    }
    pause(mcp::kBannerWait);
  }

  json params{{"format", "png"}};
  if (selector) {
    auto box = page->evaluate(elementBoxScript(scriptLiteral(*selector)));
    if (!box || !box->is_object()) throw MCPError::apiFailed("Element not found: " + *selector);
    params["clip"] = {{"x", boxMember(*box, "x", 0)},
                      {"y", boxMember(*box, "y", 0)},
                      {"width", boxMember(*box, "width", 0)},
                      {"height", boxMember(*box, "height", 0)},
                      {"scale", boxMember(*box, "scale", 1)}};
  } else if (fullPage) {
    auto size = page->evaluate(kPageSizeScript);
    if (!size || !size->is_object()) throw MCPError::apiFailed("Failed to query page size");
    params["clip"] = {{"x", 0},
                      {"y", 0},
                      {"width", boxMember(*size, "width", 0)},
                      {"height", boxMember(*size, "height", 0)},
                      {"scale", boxMember(*size, "scale", 1)}};
    params["captureBeyondViewport"] = true;
  }
  json capture = page->send("Page.captureScreenshot", params);
  std::string data = mcp::stringArgument(capture, "data").value_or("");
  if (!outputPath) return mcp::image(data);
  return mcp::text(savePNG(data, *outputPath));
}

}  // namespace halcyte
