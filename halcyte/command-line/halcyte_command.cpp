/*
 * Turns a list of arguments into one subcommand's run and an exit status. The table supplies a
 * name, a help line and a define function for each subcommand; run() registers them all with
 * CLI11, and each define binds its options and returns a closure to call later. Parsing fills
 * those options, then the closure of the chosen command is called. Parse errors return early with
 * the usage text, while exceptions from the command itself are mapped to a status, after which a
 * failed run has its empty folders removed.
 */
#include "halcyte/command-line/halcyte_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "Platform/core/paths.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/created_folders.h"
#include "halcyte/commands/enrollment_commands.h"
#include "halcyte/commands/foss_image_commands.h"
#include "halcyte/commands/init_command.h"
#include "halcyte/commands/run_command.h"
#include "halcyte/commands/setup_command.h"
#include "halcyte/commands/test_command.h"
#include "halcyte/commands/verify_browsers_command.h"
#include "halcyte/commands/verify_image_command.h"
#include "halcyte/delegate/launch.h"
#include "halcyte/gpu-commands/gpu_browser.h"
#include "halcyte/gpu-commands/gpu_demo.h"
#include "halcyte/gpu-commands/multi_gpu_browser.h"
#include "halcyte/mcp/mcp_command.h"

namespace halcyte {

namespace {

// The subcommand being parsed, or the root before one is named.
const CLI::App& deepestCommand(const CLI::App& root) {
  // CLI11 lists here the subcommands it met while parsing. The root owns them, so the returned
  // reference stays valid after this vector is gone.
  auto chosen = root.get_subcommands();
  return chosen.empty() ? root : *chosen.back();
}

// The parser's message, then the usage of the command it was parsing.
int usageError(const CLI::App& root, const std::string& message) {
  std::cerr << message << "\n" << deepestCommand(root).help() << std::flush;
  return exitUsage;
}

// The parser lists arguments it did not expect last first, as it takes them:
// the user reads them in the order typed.
std::string extrasMessage(const CLI::App& root) {
  // Passing true also collects what was left over inside the subcommand: `setup one --two three`
  // reports all three words.
  std::vector<std::string> extras = root.remaining(true);
  std::string message = extras.size() > 1 ? "The following arguments were not expected:"
                                          : "The following argument was not expected:";
  for (const auto& argument : extras) message += " " + argument;
  return message;
}

}  // namespace

// `launch` has to stay first: run() falls back to the first entry when no subcommand is named.
std::vector<HalcyteCommand::Subcommand> HalcyteCommand::subcommands() {
  return {
      {"launch", "Open Halcyte.", false,
       [](CLI::App& command) -> Run {
         // The parser keeps a reference to the urls field and writes to it during the parse, after
         // this function has returned. The closure shares ownership, so the options live as long
         // as the closure is kept.
         auto options = std::make_shared<Launch::Options>();
         command.add_option("urls", options->urls, "Links to open.");
         return [options] { Launch::run(*options); };
       }},
      {"init", "Create the base image (downloads the prebuilt image; local build as fallback).", false,
       [](CLI::App& command) { return InitCommand::define(command); }},
      {"run", "Launch a browser directly (CLI mode).", false, RunCommand::define},
      {"setup", "Boot the macOS base image interactively to complete setup.", false, SetupCommand::define},
      {TestCommand::name, TestCommand::abstract, false, [](CLI::App& command) { return TestCommand::define(command); }},
      {MCP::name, MCP::abstract, false, MCP::define},
      {"enroll", EnrollmentCommand::enrollAbstract, false, EnrollmentCommand::defineEnroll},
      {"unenroll", EnrollmentCommand::unenrollAbstract, false, EnrollmentCommand::defineUnenroll},
      {"list-enrollments", EnrollmentCommand::listAbstract, false, EnrollmentCommand::defineListEnrollments},
      {"init-foss-image", "Build the redistributable free-software browser image (publish pipeline).", false,
       [](CLI::App& command) { return InitFossImage::define(command); }},
      {"build-provisioner", "Build the image customization tools (provisioner-vmlinuz + provisioner-initrd).", true,
       [](CLI::App& command) { return BuildProvisioner::define(command); }},
      {VerifyImage::name, VerifyImage::abstract, false, [](CLI::App& command) { return VerifyImage::define(command); }},
      {VerifyBrowsers::name, VerifyBrowsers::abstract, false,
       [](CLI::App& command) { return VerifyBrowsers::define(command); }},
      {GPUDemo::name, GPUDemo::abstract, false, [](CLI::App& command) { return GPUDemo::define(command); }},
      {GPUBrowser::name, GPUBrowser::abstract, false, [](CLI::App& command) { return GPUBrowser::define(command); }},
      {MultiGPUBrowser::name, MultiGPUBrowser::abstract, false,
       [](CLI::App& command) { return MultiGPUBrowser::define(command); }},
  };
}

int HalcyteCommand::run(std::vector<std::string> arguments) {
  CLI::App root{abstract, "halcyte"};
  // Zero lets a bare `halcyte` parse; one makes `halcyte init run` a usage error.
  root.require_subcommand(0, 1);
  // Pairs each parser with its closure. The pointers belong to root, and the closures keep the
  // option storage alive, so both must last through the parse and the run.
  std::vector<std::pair<CLI::App*, Run>> runs;
  for (auto& entry : subcommands()) {
    CLI::App* command = root.add_subcommand(entry.name, entry.abstract);
    // An empty group name leaves the command out of the help, yet it still parses when typed.
    if (entry.hidden) command->group("");
    runs.emplace_back(command, entry.define(*command));
  }

  // `halcyte URL…`, as the desktop hands links over, means `launch URL…`.
  if (!arguments.empty() && arguments.front().find("://") != std::string::npos) {
    arguments.insert(arguments.begin(), "launch");
  }
  // For example, {"init", "--os", "linux"} is passed as {"linux", "--os", "init"}.
  std::reverse(arguments.begin(), arguments.end());  // CLI11 takes them last first
  try {
    // Help and unexpected arguments are reported as subclasses of ParseError, so their handlers
    // must stay ahead of the general one.
    root.parse(arguments);
  } catch (const CLI::CallForHelp&) {
    std::cout << deepestCommand(root).help() << std::flush;
    return exitSuccess;
  } catch (const CLI::ExtrasError&) {
    return usageError(root, extrasMessage(root));
  } catch (const CLI::ParseError& error) {
    return usageError(root, error.what());
  }

  // With no subcommand named (the root has no options, so no arguments at all) `launch` runs.
  auto chosen = std::find_if(runs.begin(), runs.end(), [](auto& entry) { return entry.first->parsed(); });
  if (chosen == runs.end()) chosen = runs.begin();
  // A command that fails takes away the storage and runtime folders it made on
  // its way while they hold nothing: a file in them is someone's work.
  CreatedFolders made;
  // Reached after a successful parse, so help and usage errors create nothing to tidy. Both
  // folders are registered before the command gets a chance to make them.
  made.watch(storageRoot());
  made.watch(runtimeDirectoryPath());
  int status = exitSuccess;
  try {
    chosen->second();
  } catch (const CommandFailure&) {
    // Nothing is printed here, unlike in the handlers below: this status comes without a message.
    status = exitFailure;
  } catch (const CommandValidationError& error) {
    // Uses the chosen entry and not deepestCommand(), which would show the root's help when
    // `launch` runs by default.
    std::cerr << "Error: " << error.what() << "\n" << chosen->first->help() << std::flush;
    status = exitUsage;
  } catch (const CLI::ValidationError& error) {
    // Thrown by the command's own checks but reported like a parse error. It derives from
    // std::exception, so it has to be caught before that handler, which would answer exitFailure.
    status = usageError(root, error.what());
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << "\n" << std::flush;
    status = exitFailure;
  } catch (...) {
    // Catches what is not a std::exception, so that the process still ends with a status and the
    // cleanup below runs.
    std::cerr << "Error: unexpected failure\n" << std::flush;
    status = exitFailure;
  }
  if (status != exitSuccess) made.removeEmpty();
  return status;
}

}  // namespace halcyte
