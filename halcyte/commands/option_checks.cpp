/*
 * Builds the checks that the command parser runs on the text of number, folder and file options.
 * Each factory copies its arguments into a lambda, which returns an empty string to accept the
 * text and a message to refuse it. The number check also rewrites the text it accepts, while the
 * path checks leave it as typed and may print a note about a leading tilde. The processor count
 * serves as an upper bound for the number check.
 */
#include "halcyte/commands/option_checks.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace halcyte {

namespace fs = std::filesystem;

namespace {

void noteUnexpandedTilde(const std::string& option, const std::string& path) {
  if (path.empty() || path.front() != '~') return;
  std::fprintf(stderr,
               "Note: %s '%s' is taken as written, relative to the current directory: the shell did not expand "
               "'~' (write $HOME or a full path instead).\n",
               option.c_str(), path.c_str());
  std::fflush(stderr);
}

}  // namespace

CLI::Validator wholeNumber(std::uint64_t least, std::uint64_t most, const std::string& limit) {
  auto check = [least, most, limit](std::string& typed) -> std::string {
    const std::string quoted = "'" + typed + "'";
    bool digits = !typed.empty();
    for (char c : typed) digits = digits && c >= '0' && c <= '9';
    if (!digits) return quoted + " is not a whole number";
    const std::string tooLarge = quoted + " is too large: the most is " + std::to_string(most) + " (" + limit + ")";
    std::uint64_t value = 0;
    // Asks before each step whether ten times the value plus the digit still fits, because
    // unsigned arithmetic would wrap silently. After 1844674407370955161, a final 5 gives exactly
    // the 64-bit maximum, while a 6 lowers the bound to 1844674407370955160 and is refused.
    for (char c : typed) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return tooLarge;
      value = value * 10 + digit;
    }
    if (value > most) return tooLarge;
    if (value < least) return quoted + " is too small: the least is " + std::to_string(least);
    // The parser would read leading zeros as an octal number.
    typed = std::to_string(value);
    return {};
  };
  return CLI::Validator(check, "");
}

CLI::Validator folderPath(const std::string& option) {
  auto check = [option](std::string& typed) -> std::string {
    if (typed.empty()) return "an empty path names no folder";
    noteUnexpandedTilde(option, typed);
    std::error_code ec;
    // Relative text is joined to the current directory, so the walk below has parents to climb;
    // the path need not exist.
    fs::path path = fs::absolute(typed, ec);
    if (ec) return "'" + typed + "' cannot be resolved: " + ec.message();
    // The nearest part of the path that exists must be a folder.
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
      auto status = fs::status(at, ec);
      // A file part way along answers "not a directory": look further up for it.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        return "'" + typed + "' cannot be used: " + ec.message();
      }
      if (!fs::exists(status)) {
        // A link whose target is missing: the folder cannot be made there.
        std::error_code linkError;
        // The status above follows links, so a dangling link looks like a missing entry; the
        // link's own status tells the two apart.
        if (fs::is_symlink(fs::symlink_status(at, linkError))) {
          const std::string missing =
              "a symbolic link to a missing folder, '" + fs::read_symlink(at, linkError).string() + "'";
          if (at == path) return "'" + typed + "' is " + missing;
          return "'" + typed + "' lies under " + at.string() + ", which is " + missing;
        }
        // The root is its own parent, so without this stop the walk would not end.
        if (at == at.parent_path()) break;
        continue;
      }
      if (fs::is_directory(status)) break;
      if (at == path) return "'" + typed + "' is a file, not a folder";
      return "'" + typed + "' lies under " + at.string() + ", which is a file, not a folder";
    }
    return {};
  };
  return CLI::Validator(check, "");
}

CLI::Validator filePath(const std::string& option) {
  auto check = [option](std::string& typed) -> std::string {
    if (typed.empty()) return "an empty path names no file";
    noteUnexpandedTilde(option, typed);
    return {};
  };
  return CLI::Validator(check, "");
}

std::uint64_t hostProcessorCount() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A failed query gives -1; answering 1 keeps a range that starts at 1 from being empty.
  return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

}  // namespace halcyte
