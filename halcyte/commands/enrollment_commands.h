#pragma once

// The enrolment commands of the command line, which work without the
// graphical application: `enroll <code>` redeems an enrolment code with a
// control plane and syncs the new install, `unenroll` removes one enrolment
// (or all of them) locally, `list-enrollments` prints them. Output is plain
// lines on standard output; the stores are those of the storage root and the
// login keyring.

#include <functional>
#include <future>
#include <thread>

#include "halcyte/commands/subcommand_run.h"

namespace CLI {
class App;
}

namespace halcyte {

struct EnrollmentCommand {
  static constexpr const char* enrollAbstract = "Redeem a managed-profile enrollment code.";
  static constexpr const char* unenrollAbstract = "Remove a managed-profile enrollment.";
  static constexpr const char* listAbstract = "List every managed-profile enrollment on this install.";

  static SubcommandRun defineEnroll(CLI::App& command);
  static SubcommandRun defineUnenroll(CLI::App& command);
  static SubcommandRun defineListEnrollments(CLI::App& command);
};

// Runs `operation` on a worker thread of its own and blocks the calling
// thread until it ends; answers its value or rethrows its exception.
template <class T>
T runBlocking(std::function<T()> operation) {
  std::packaged_task<T()> task(std::move(operation));
  std::future<T> result = task.get_future();
  std::thread worker(std::move(task));
  result.wait();
  worker.join();
  return result.get();
}

}  // namespace halcyte
