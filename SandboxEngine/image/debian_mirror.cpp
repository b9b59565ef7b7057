/*
 * Picks the archive URL for a release. A non-empty environment value decides alone: it is returned
 * or it throws. Otherwise the apt files are read in a fixed order, each by the parser of its
 * format, and the first URI that serves the release and passes the URL check wins. An unusable apt
 * entry is passed over, so the search goes on behind it.
 */
#include "SandboxEngine/image/debian_mirror.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "Platform/core/paths.h"
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool debianMirrorContains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::optional<std::string> fromOneLineFormat(std::string_view text, std::string_view release) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // Comments are cut before anything else, so a commented-out entry leaves no fields and a
    // bracket inside a comment is not seen.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    // "[option=value ...]" may hold spaces; it is not needed here.
    if (auto open = line.find('['); open != std::string::npos) {
      auto close = line.find(']', open);
      // Without the closing bracket the options cannot be told from the URI, so the line is
      // skipped.
      if (close == std::string::npos) continue;
      line.erase(open, close - open + 1);
    }
    auto fields = words(line);
    // The suite must match exactly: for "bookworm", a line with "bookworm-security" in third place
    // is passed over.
    if (fields.size() >= 3 && fields[0] == "deb" && fields[2] == release && DebianMirror::isValid(fields[1]))
      return fields[1];
  }
  return std::nullopt;
}

std::optional<std::string> fromDeb822(std::string_view text, std::string_view release) {
  // A stanza is judged only when a blank line follows it, so one is added for a text that ends
  // right after its last field.
  std::istringstream in{std::string(text) + "\n\n"};
  std::vector<std::string> types, uris, suites;
  bool enabled = true;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (enabled && debianMirrorContains(types, "deb") && debianMirrorContains(suites, release)) {
        for (const auto& uri : uris)
          if (DebianMirror::isValid(uri)) return uri;
      }
      // Nothing may leak into the next stanza, above all a "no" from Enabled.
      types.clear();
      uris.clear();
      suites.clear();
      enabled = true;
      continue;
    }
    // Blank lines were handled above, so the line has a first character here.
    if (line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    auto value = words(std::string_view(line).substr(colon + 1));
    if (key == "Types") types = value;
    else if (key == "URIs") uris = value;
    else if (key == "Suites") suites = value;
    else if (key == "Enabled") enabled = value.empty() || value[0] != "no";
  }
  return std::nullopt;
}

}  // namespace

bool DebianMirror::isValid(std::string_view url) {
  std::string_view rest;
  if (url.rfind("http://", 0) == 0) rest = url.substr(7);
  else if (url.rfind("https://", 0) == 0) rest = url.substr(8);
  else return false;
  if (rest.empty() || rest[0] == '/') return false;
  // Quotes, spaces, "$" and ";" are all outside this set, which matters because the URL is typed
  // into a shell.
  return std::all_of(url.begin(), url.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(":/._~%+-").find(c) != std::string_view::npos;
  });
}

std::optional<std::string> DebianMirror::fromSourcesFile(std::string_view text, bool deb822, std::string_view release) {
  return deb822 ? fromDeb822(text, release) : fromOneLineFormat(text, release);
}

std::optional<std::string> DebianMirror::fromAptConfiguration(const fs::path& aptDirectory, std::string_view release) {
  std::vector<fs::path> files = {aptDirectory / "sources.list"};
  std::vector<fs::path> parts;
  std::error_code ec;
  // A missing directory sets the error code instead of throwing; the loop then does not run and
  // sources.list alone remains.
  for (fs::directory_iterator it(aptDirectory / "sources.list.d", ec), end; !ec && it != end; it.increment(ec)) {
    auto extension = it->path().extension();
    if (extension == ".list" || extension == ".sources") parts.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting the paths makes the choice repeatable and
  // mixes both extensions by name.
  std::sort(parts.begin(), parts.end());
  files.insert(files.end(), parts.begin(), parts.end());
  for (const auto& file : files) {
    auto text = readFile(file);
    if (!text) continue;
    if (auto mirror = fromSourcesFile(*text, file.extension() == ".sources", release)) return mirror;
  }
  return std::nullopt;
}

std::optional<std::string> DebianMirror::resolve(const fs::path& aptDirectory, std::string_view release) {
  // An empty variable counts as unset.
  if (const char* given = std::getenv(environmentVariable); given && *given) {
    if (!isValid(given))
      throw SandboxError::diskCreationFailed(std::string(environmentVariable) +
                                             " must be a plain http:// or https:// URL of a Debian archive");
    return std::string(given);
  }
  return fromAptConfiguration(aptDirectory, release);
}

}  // namespace halcyte
