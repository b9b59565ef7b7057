/*
 * Builds the JSON descriptions of the tools an MCP client can call, each with a name, a help text
 * and an input schema. prop() makes the schema of one argument and tags a required one with a
 * private marker; tool() turns the tagged names into the schema's "required" array and strips the
 * tag, so a tagged property has to pass through tool() before it is listed. toolDefinitions()
 * appends the tools in listing order and builds the whole array anew on each call. isDebugTool()
 * answers from a separate list of names, which has to agree with the names toolDefinitions() adds
 * under its debug flag.
 */
#include "halcyte/mcp/mcp_tool_catalogue.h"

#include <set>

namespace halcyte::mcp {

using nlohmann::json;

namespace {

// Travels inside a property's schema from prop() to tool(). An argument cannot itself say that it
// is required, because JSON Schema keeps that list on the enclosing object.
constexpr const char* kRequiredMarker = "_required";

// Shared by the two tools that open a session of their own, halcyte_search and halcyte_get_page.
// The wording has to follow MCPServerImpl::resolveProfile, which takes a sole profile and
// otherwise fails with the names in its message.
const std::string kProfileHelp =
    "Profile name. If omitted, uses the only profile if there's exactly one; otherwise lists available profiles in "
    "the error.";

// Returns a fresh, tagged schema on each call, so one tool's copy can be edited by tool() without
// touching another's.
json sessionProp() { return prop("string", "Session ID", true); }

}  // namespace

// The marker is added only for a required argument and is absent otherwise, since tool() tests for
// its presence and not for its value.
json prop(const std::string& type, const std::string& description, bool required) {
  json schema{{"type", type}, {"description", description}};
  if (required) schema[kRequiredMarker] = true;
  return schema;
}

// Takes the map by value because it erases markers from the schemas and then moves them out. A
// std::map iterates by key, so the required names come out sorted and not in the order written:
// halcyte_type yields selector, sessionId, text.
json tool(const std::string& name, const std::string& description, std::map<std::string, json> properties) {
  json required = json::array();
  // Starts as an object so that a tool without arguments gets "properties": {}; a
  // default-constructed json would be null.
  json schemaProperties = json::object();
  for (auto& [key, schema] : properties) {
    if (schema.contains(kRequiredMarker)) {
      required.push_back(key);
      // Has to happen before the move below, or the private marker would be sent to clients inside
      // the property's schema.
      schema.erase(kRequiredMarker);
    }
    schemaProperties[key] = std::move(schema);
  }
  json inputSchema{{"type", "object"}, {"properties", std::move(schemaProperties)}};
  // With optional arguments alone, as in halcyte_open_session, the array stays empty and the
  // member is left out.
  if (!required.empty()) inputSchema["required"] = std::move(required);
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(inputSchema)}};
}

// A debug tool added to toolDefinitions() needs its name here as well, and the other way round;
// nothing ties the two lists together. The match is exact, letter case included.
bool isDebugTool(const std::string& name) {
  static const std::set<std::string> debugTools = {"vm_exec",    "vm_read_file", "vm_write_file",
                                                   "vm_processes", "vm_network", "app_health",
                                                   "app_state",  "app_sessions", "app_profiles"};
  return debugTools.count(name) > 0;
}

json toolDefinitions(bool debug) {
  // A std::string and not the bare constant, because the trace descriptions below join it to
  // string literals with +, which two character pointers do not support.
  const std::string example = kExampleHostname;
  json tools = json::array();
  tools.push_back(tool("halcyte_list_profiles", "List all available Halcyte browser profiles."));
  tools.push_back(tool("halcyte_list_sessions", "List active browser sessions with IDs, profiles, and CDP endpoints."));
  // Neither argument is marked required: resolveProfile picks the profile when it is left out, and
  // the url is passed to the API only when given.
  tools.push_back(tool("halcyte_open_session", "Open a new sandboxed browser session. Returns the session ID.",
                       {{"profile", prop("string",
                                         "Profile name. If omitted, uses the only profile if there's exactly one; "
                                         "otherwise the error lists available profiles.")},
                        {"url", prop("string", "Initial URL to navigate to")}}));
  // Spells out its own description instead of using sessionProp(), but the argument is required
  // all the same, and the handler refuses an empty id too.
  tools.push_back(tool("halcyte_close_session", "Close and destroy a browser session.",
                       {{"sessionId", prop("string", "Session ID to close", true)}}));
  tools.push_back(tool("halcyte_navigate", "Navigate the browser to a URL.",
                       {{"sessionId", sessionProp()}, {"url", prop("string", "URL to navigate to", true)}}));
  // Only sessionId is required. The viewport is declared as a plain object without a schema for
  // its members, so a client learns about width and height from the description alone.
  tools.push_back(tool(
      "halcyte_screenshot",
      "Take a screenshot of the current page. By default returns the PNG inline (visible to the agent); pass "
      "outputPath to save it to disk instead.",
      {{"sessionId", sessionProp()},
       {"fullPage", prop("boolean", "Capture full scrollable page (uses captureBeyondViewport)")},
       {"selector", prop("string", "CSS selector of element to screenshot (overrides fullPage)")},
       {"outputPath", prop("string",
                           "Absolute or tilde-prefixed path on the host (e.g. ~/screens/page.png). When set, the file "
                           "is written and the tool returns a text confirmation instead of the inline image.")},
       {"viewport", prop("object",
                         "Set the page viewport before capturing, e.g. {\"width\":1920,\"height\":1080}. Sticky for "
                         "the session until changed; pass {\"width\":0,\"height\":0} to clear and return to native.")},
       {"dismissBanners", prop("boolean",
                               "Try to click common cookie/consent/paywall dismiss buttons before capturing "
                               "(best-effort, curated selector list).")}}));
  tools.push_back(tool("halcyte_click", "Click an element on the page by CSS selector.",
                       {{"sessionId", sessionProp()}, {"selector", prop("string", "CSS selector", true)}}));
  tools.push_back(tool("halcyte_type", "Type text into an input element.",
                       {{"sessionId", sessionProp()},
                        {"selector", prop("string", "CSS selector of input", true)},
                        {"text", prop("string", "Text to type", true)},
                        {"clear", prop("boolean", "Clear field before typing")},
                        {"pressEnter", prop("boolean", "Press Enter after typing")}}));
  tools.push_back(tool("halcyte_evaluate", "Execute JavaScript in the page and return the result.",
                       {{"sessionId", sessionProp()}, {"expression", prop("string", "JavaScript expression", true)}}));
  // The format is compared exactly: "html" reads the outer HTML, while "HTML" falls back to the
  // text.
  tools.push_back(tool("halcyte_get_content", "Get the text content or HTML of the page or a specific element.",
                       {{"sessionId", sessionProp()},
                        {"selector", prop("string", "CSS selector (default: body)")},
                        {"format", prop("string", "text or html (default: text)")}}));
  tools.push_back(tool("halcyte_get_links", "Extract all links from the page with their text and URLs.",
                       {{"sessionId", sessionProp()}, {"selector", prop("string", "Scope to links within this selector")}}));
  // This timeout is in milliseconds, whereas the one of vm_exec below is in seconds.
  tools.push_back(tool("halcyte_wait_for", "Wait for an element matching the CSS selector to appear.",
                       {{"sessionId", sessionProp()},
                        {"selector", prop("string", "CSS selector to wait for", true)},
                        {"timeout", prop("number", "Max wait time in ms (default: 10000)")}}));
  // This tool and halcyte_get_page take no sessionId, because they open a temporary session and
  // have it closed after the reply. A window that the API reports as reused stays open.
  tools.push_back(tool("halcyte_search",
                       "Search Google and return results. Opens a session, searches, extracts results, closes.",
                       {{"query", prop("string", "Search query", true)}, {"profile", prop("string", kProfileHelp)}}));
  tools.push_back(tool("halcyte_get_page", "Fetch a URL and return its text content. Opens, loads, extracts, closes.",
                       {{"url", prop("string", "URL to fetch", true)},
                        {"profile", prop("string", kProfileHelp)},
                        {"selector", prop("string", "CSS selector to extract (default: body)")}}));

  // Sits between the page tools and the trace tools, so with debug on the nine extra entries come
  // after the first fourteen and the four trace tools still end the list.
  if (debug) {
    tools.push_back(tool("vm_exec", "Execute a shell command inside a VM session. Returns stdout, stderr, exit code.",
                         {{"sessionId", sessionProp()},
                          {"command", prop("string", "Shell command", true)},
                          {"timeout", prop("number", "Timeout in seconds (default: 30)")}}));
    tools.push_back(tool("vm_read_file", "Read a file from the VM filesystem.",
                         {{"sessionId", sessionProp()}, {"path", prop("string", "Absolute path in the VM", true)}}));
    tools.push_back(tool("vm_write_file", "Write content to a file in the VM.",
                         {{"sessionId", sessionProp()},
                          {"path", prop("string", "Absolute path in the VM", true)},
                          {"content", prop("string", "File content", true)},
                          {"mode", prop("string", "File permissions (default: 644)")}}));
    tools.push_back(tool("vm_processes", "List running processes in the VM.",
                         {{"sessionId", sessionProp()}, {"filter", prop("string", "Optional grep filter")}}));
    // The section names are matched exactly, so "DNS" in capitals selects none and leaves the
    // command empty.
    tools.push_back(tool("vm_network", "Run network diagnostics in the VM.",
                         {{"sessionId", sessionProp()},
                          {"check", prop("string", "dns, connectivity, proxy, ports, or all (default: all)")}}));
    tools.push_back(tool("app_health", "Check if the Halcyte automation API is reachable."));
    tools.push_back(tool("app_state", "Get app state: phase, pool status, sessions, profiles."));
    tools.push_back(tool("app_sessions", "List active sessions (shorthand)."));
    tools.push_back(tool("app_profiles", "List available profiles (shorthand)."));
  }

  // The example host is spliced into the help text here and into the hostname argument below, so
  // changing the constant in the header changes both.
  tools.push_back(tool(
      "halcyte_get_trace",
      "Get captured HTTP trace events for a session. Supports filtering by hostname, method, status, URL pattern, "
      "body content, time range, and tab. Use this to answer questions like 'which pages reached out to " +
          example + "?' or 'show all POST requests'.",
      {{"sessionId", sessionProp()},
       {"hostname", prop("string", "Filter by hostname (e.g. '" + example + "')")},
       {"method", prop("string", "Filter by HTTP method (GET, POST, PUT, DELETE)")},
       {"status", prop("string", "Filter by status: '2xx', '3xx', '4xx', '5xx', or exact code like '200'")},
       {"urlPattern", prop("string", "Filter by URL substring")},
       {"bodyContent", prop("string", "Search in request/response bodies")},
       {"timeFrom", prop("number", "Start time in seconds from session start")},
       {"timeTo", prop("number", "End time in seconds from session start")},
       {"tabId", prop("number", "Filter by browser tab ID")},
       {"limit", prop("number", "Max events to return (default: 100)")},
       {"format", prop("string", "summary or full (default: summary)")}}));
  tools.push_back(tool("halcyte_trace_hostnames",
                       "List all distinct hostnames contacted during a session. Useful for discovering which domains "
                       "were reached.",
                       {{"sessionId", sessionProp()}}));
  tools.push_back(tool("halcyte_trace_summary",
                       "Get an overview of a trace session: total events, unique hostnames, method distribution, "
                       "status distribution, and top pages by sub-request count.",
                       {{"sessionId", sessionProp()}}));
  tools.push_back(tool("halcyte_clear_trace", "Clear all captured trace events for a session.",
                       {{"sessionId", sessionProp()}}));
  return tools;
}

}  // namespace halcyte::mcp
