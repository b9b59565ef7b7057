/*
 * Hands the WARP port and names to VPNAgentBridge, which supplies all the behaviour.
 */
#include "BrowserBridges/vpn/warp_bridge.h"

namespace halcyte {

WarpBridge::WarpBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers)
    : VPNAgentBridge({kPort, "WarpBridge", "io.halcyte.warp"}, socketDevice, mainExecutor, workers) {}

}  // namespace halcyte
