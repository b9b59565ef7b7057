// The session, page, VM and app tool handlers are not part of this build yet:
// each is listed and dispatched, and answers with an error result naming it.

#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte {

using nlohmann::json;

namespace {

// Marked noreturn because the handlers below return json yet have no return statement. The
// apiFailed kind adds no prefix, so the sentence built here is the whole description.
[[noreturn]] void notAvailable(const char* tool) {
  throw MCPError::apiFailed(std::string("The tool ") + tool + " is not available in this build");
}

}  // namespace

// The arguments are left unnamed and unread, so a call without a required one gets this same
// answer, not a missing-parameter error.
json MCPServerImpl::toolListProfiles(const json&) { notAvailable("halcyte_list_profiles"); }
json MCPServerImpl::toolListSessions(const json&) { notAvailable("halcyte_list_sessions"); }
json MCPServerImpl::toolOpenSession(const json&) { notAvailable("halcyte_open_session"); }
json MCPServerImpl::toolCloseSession(const json&) { notAvailable("halcyte_close_session"); }
json MCPServerImpl::toolNavigate(const json&) { notAvailable("halcyte_navigate"); }
json MCPServerImpl::toolScreenshot(const json&) { notAvailable("halcyte_screenshot"); }
// toolClick, toolType, toolEvaluate and toolWaitFor also have bodies in mcp_interaction_tools.cpp,
// and others in the reading and screenshot files. A program may hold one definition of each
// member, so a stub has to go when its real handler is linked in.
json MCPServerImpl::toolClick(const json&) { notAvailable("halcyte_click"); }
json MCPServerImpl::toolType(const json&) { notAvailable("halcyte_type"); }
json MCPServerImpl::toolEvaluate(const json&) { notAvailable("halcyte_evaluate"); }
json MCPServerImpl::toolGetContent(const json&) { notAvailable("halcyte_get_content"); }
json MCPServerImpl::toolGetLinks(const json&) { notAvailable("halcyte_get_links"); }
json MCPServerImpl::toolWaitFor(const json&) { notAvailable("halcyte_wait_for"); }
json MCPServerImpl::toolSearch(const json&) { notAvailable("halcyte_search"); }
json MCPServerImpl::toolGetPage(const json&) { notAvailable("halcyte_get_page"); }
// The literal is the name the client reads, and the vm_ and app_ tools carry no halcyte_ prefix.
json MCPServerImpl::toolVMExec(const json&) { notAvailable("vm_exec"); }
json MCPServerImpl::toolVMReadFile(const json&) { notAvailable("vm_read_file"); }
json MCPServerImpl::toolVMWriteFile(const json&) { notAvailable("vm_write_file"); }
json MCPServerImpl::toolVMProcesses(const json&) { notAvailable("vm_processes"); }
json MCPServerImpl::toolVMNetwork(const json&) { notAvailable("vm_network"); }
json MCPServerImpl::toolAppHealth(const json&) { notAvailable("app_health"); }
json MCPServerImpl::toolAppState(const json&) { notAvailable("app_state"); }

}  // namespace halcyte
