/*
 * Turns machine states and failures into text, and holds VirtualMachine behaviour that needs no
 * hypervisor. canStop decides from the current state alone, while saveState and restoreState
 * refuse by passing a failure to their callback.
 */
#include "Platform/vm/virtual_machine.h"

namespace halcyte {

const char* virtualMachineStateName(VirtualMachineState state) {
  switch (state) {
    case VirtualMachineState::stopped: return "stopped";
    case VirtualMachineState::running: return "running";
    case VirtualMachineState::paused: return "paused";
    case VirtualMachineState::error: return "error";
    case VirtualMachineState::starting: return "starting";
    case VirtualMachineState::pausing: return "pausing";
    case VirtualMachineState::resuming: return "resuming";
    case VirtualMachineState::stopping: return "stopping";
    case VirtualMachineState::saving: return "saving";
    case VirtualMachineState::restoring: return "restoring";
  }
  // Reached only by a value outside the listed states; having no default label lets compilers warn
  // about an unhandled enumerator.
  return "unknown";
}

std::string VirtualMachineFailure::description() const {
  std::string text;
  switch (error) {
    case VirtualMachineError::invalidConfiguration: text = "The virtual machine configuration is invalid."; break;
    case VirtualMachineError::invalidState: text = "The virtual machine cannot do that in its current state."; break;
    case VirtualMachineError::unsupported: text = "This computer cannot provide the requested virtual hardware."; break;
    case VirtualMachineError::startFailed: text = "The virtual machine could not be started."; break;
    case VirtualMachineError::controlFailed: text = "The virtual machine stopped responding to its controller."; break;
    case VirtualMachineError::processEnded: text = "The virtual machine stopped unexpectedly."; break;
  }
  // The detail follows the finished sentence, as in "This computer cannot provide the requested
  // virtual hardware. (no saved states)"; an empty one adds no brackets.
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

bool VirtualMachine::canStop() const {
  // Read once, so every comparison judges the same value. Pausing, resuming and stopping give
  // false, as do stopped and error.
  auto s = state();
  return s == VirtualMachineState::running || s == VirtualMachineState::paused || s == VirtualMachineState::starting ||
         s == VirtualMachineState::saving || s == VirtualMachineState::restoring;
}

// The callback runs before this returns, so a caller must not hold a lock the callback also takes.
// With an empty callback the refusal goes unreported.
void VirtualMachine::saveState(int, Completion done) {
  if (done) done(fail(VirtualMachineFailure{VirtualMachineError::unsupported, "no saved states"}));
}

void VirtualMachine::restoreState(int, Completion done) {
  if (done) done(fail(VirtualMachineFailure{VirtualMachineError::unsupported, "no saved states"}));
}

}  // namespace halcyte
