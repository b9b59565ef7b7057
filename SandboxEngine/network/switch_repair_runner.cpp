/*
 * Maps each repair step onto one switch call; the DHCP reset reports nothing back, while an uplink
 * restart passes on its error text.
 */
#include "SandboxEngine/network/switch_repair_runner.h"

#include "SandboxEngine/network/vmnet_switch.h"

namespace halcyte {

Result<void, std::string> SwitchRepairRunner::run(Step step) {
  switch (step) {
    case Step::resetDHCP:
      switch_.resetDHCP();
      return {};
    case Step::restartUplink:
      return switch_.restartUplinks();
  }
  return fail(std::string("unknown repair step"));
}

}  // namespace halcyte
