// The dispatch of tools/call: each catalogue name to its handler.

#include <array>

#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_server_impl.h"
#include "halcyte/mcp/mcp_tool_catalogue.h"

namespace halcyte {

using nlohmann::json;

namespace {

using Handler = json (MCPServerImpl::*)(const json&);

// One row of the dispatch table. Rows hold member pointers rather than bound calls, so the table
// is constant and two names can share a handler, as app_sessions and halcyte_list_sessions do.
struct ToolHandler {
  const char* name;
  Handler handler;
};

// In catalogue order; the first exact, case-sensitive match wins.
constexpr std::array kHandlers{
    ToolHandler{"halcyte_list_profiles", &MCPServerImpl::toolListProfiles},
    ToolHandler{"halcyte_list_sessions", &MCPServerImpl::toolListSessions},
    ToolHandler{"halcyte_open_session", &MCPServerImpl::toolOpenSession},
    ToolHandler{"halcyte_close_session", &MCPServerImpl::toolCloseSession},
    ToolHandler{"halcyte_navigate", &MCPServerImpl::toolNavigate},
    ToolHandler{"halcyte_screenshot", &MCPServerImpl::toolScreenshot},
    ToolHandler{"halcyte_click", &MCPServerImpl::toolClick},
    ToolHandler{"halcyte_type", &MCPServerImpl::toolType},
    ToolHandler{"halcyte_evaluate", &MCPServerImpl::toolEvaluate},
    ToolHandler{"halcyte_get_content", &MCPServerImpl::toolGetContent},
    ToolHandler{"halcyte_get_links", &MCPServerImpl::toolGetLinks},
    ToolHandler{"halcyte_wait_for", &MCPServerImpl::toolWaitFor},
    ToolHandler{"halcyte_search", &MCPServerImpl::toolSearch},
    ToolHandler{"halcyte_get_page", &MCPServerImpl::toolGetPage},
    ToolHandler{"vm_exec", &MCPServerImpl::toolVMExec},
    ToolHandler{"vm_read_file", &MCPServerImpl::toolVMReadFile},
    ToolHandler{"vm_write_file", &MCPServerImpl::toolVMWriteFile},
    ToolHandler{"vm_processes", &MCPServerImpl::toolVMProcesses},
    ToolHandler{"vm_network", &MCPServerImpl::toolVMNetwork},
    ToolHandler{"app_health", &MCPServerImpl::toolAppHealth},
    ToolHandler{"app_state", &MCPServerImpl::toolAppState},
    ToolHandler{"app_sessions", &MCPServerImpl::toolListSessions},
    ToolHandler{"app_profiles", &MCPServerImpl::toolListProfiles},
    ToolHandler{"halcyte_get_trace", &MCPServerImpl::toolGetTrace},
    ToolHandler{"halcyte_trace_hostnames", &MCPServerImpl::toolTraceHostnames},
    ToolHandler{"halcyte_trace_summary", &MCPServerImpl::toolTraceSummary},
    ToolHandler{"halcyte_clear_trace", &MCPServerImpl::toolClearTrace},
};

}  // namespace

// Reads the same debug flag as dispatchTool, so the tools offered and the tools accepted follow
// one setting.
json MCPServerImpl::toolDefinitions() const { return mcp::toolDefinitions(options_.debug); }

// Scans the table in order and returns the handler's result as it is; what a handler throws passes
// through to the caller. A tool needs a row in the table to be callable, even when the catalogue
// lists it.
json MCPServerImpl::dispatchTool(const std::string& name, const json& args) {
  for (const auto& entry : kHandlers) {
    if (name != entry.name) continue;
    // Leaves the loop instead of throwing here, so a debug tool called without the flag fails
    // exactly like a name that does not exist: vm_exec then ends in unknownTool.
    if (mcp::isDebugTool(name) && !options_.debug) break;
    return (this->*entry.handler)(args);
  }
  // Reached when no row matches or when the debug check stops the scan.
  throw MCPError::unknownTool(name);
}

}  // namespace halcyte
