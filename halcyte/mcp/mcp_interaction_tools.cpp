// The page interaction tools: click an element, type into one (a key press
// per user-perceived character), evaluate an expression, wait for an element.
// Elements are the first match of a CSS selector in the top-level document.

#include <algorithm>

#include "SandboxEngine/matching/unicode_text.h"
#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_results.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte {

using nlohmann::json;

namespace {

// Scripts that act on the element and answer whether there was one, so that
// a selector matching nothing fails before any click or key.
std::string clickScript(const std::string& literal) {
  // The literal is pasted into the script as source, so callers pass it through scriptLiteral
  // first; a raw selector would break the expression.
  return "    (() => { const el = document.querySelector(" + literal +
         "); if (!el) return false; el.click(); return true; })()";
}

std::string focusScript(const std::string& literal) {
  return "    (() => { const el = document.querySelector(" + literal +
         "); if (!el) return false; el.focus(); return true; })()";
}

std::string clearScript(const std::string& literal) {
  // Selecting the whole value is what lets the single Backspace sent by toolType delete all of it.
  return "    (() => { const el = document.querySelector(" + literal +
         "); if(el) { el.focus(); el.select(); } return !!el; })()";
}

// Builds a promise that settles once. The selector is tested before observing, because a
// MutationObserver reports only later changes and would miss an element already there. After that,
// whichever comes first cancels the other: a match clears the timer, and the timer disconnects the
// observer and rejects.
std::string waitForScript(const std::string& literal, std::int64_t timeout) {
  std::string script = "    await new Promise((resolve, reject) => {\n        if (document.querySelector(";
  script += literal;
  script += ")) { resolve(); return; }\n        const timeout = setTimeout(() => { observer.disconnect(); ";
  script += "reject(new Error('Timeout')); }, ";
  script += std::to_string(timeout);
  script += ");\n        const observer = new MutationObserver(() => {\n            if (document.querySelector(";
  script += literal;
  script += ")) { clearTimeout(timeout); observer.disconnect(); resolve(); }\n        });\n";
  script += "        observer.observe(document.documentElement, {childList: true, subtree: true});\n    })";
  return script;
}

// An absent result and any value other than true both count as no match, so the caller stops
// before it sends keys or reports success.
void requireElement(const std::optional<json>& found, const std::string& selector) {
  if (!found || *found != json(true)) throw MCPError::apiFailed("Element not found: " + selector);
}

void pressKey(CDPConnection& page, const json& down, const json& up) {
  page.send("Input.dispatchKeyEvent", down);
  page.send("Input.dispatchKeyEvent", up);
}

}  // namespace

json MCPServerImpl::toolClick(const json& args) {
  std::string session = mcp::requireSession(args);
  auto page = cdp(session);
  std::string selector = mcp::stringArgument(args, "selector").value_or("");
  // The click happens inside the script itself, so by the time the answer is checked the element
  // has already been clicked.
  requireElement(page->evaluate(clickScript(scriptLiteral(selector))), selector);
  return mcp::text("Clicked: " + selector);
}

json MCPServerImpl::toolType(const json& args) {
  std::string session = mcp::requireSession(args);
  auto page = cdp(session);
  std::string selector = mcp::stringArgument(args, "selector").value_or("");
  std::string text = mcp::stringArgument(args, "text").value_or("");
  const std::string literal = scriptLiteral(selector);

  // Comparing the optional with true treats an absent flag like false. Clearing comes before
  // typing, since the Backspace would otherwise remove typed text.
  if (mcp::boolArgument(args, "clear") == true) {
    requireElement(page->evaluate(clearScript(literal)), selector);
    pressKey(*page, {{"type", "keyDown"}, {"key", "Backspace"}}, {{"type", "keyUp"}, {"key", "Backspace"}});
  }
  // Runs even after a clear: without one, this is the only check that the element exists, and the
  // key events name no element, so they depend on the focus set here.
  requireElement(page->evaluate(focusScript(literal)), selector);
  // One press per character, not per byte: an "e" followed by a combining accent goes out as a
  // single key. Only the keyDown carries "text"; the keyUp just names the key.
  for (std::string_view character : unicode::characters(text)) {
    std::string c(character);
    pressKey(*page, {{"type", "keyDown"}, {"text", c}, {"key", c}}, {{"type", "keyUp"}, {"key", c}});
  }
  if (mcp::boolArgument(args, "pressEnter") == true) {
    pressKey(*page, {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}},
             {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}});
  }
  return mcp::text("Typed into " + selector);
}

json MCPServerImpl::toolEvaluate(const json& args) {
  std::string session = mcp::requireSession(args);
  auto page = cdp(session);
  auto value = page->evaluate(mcp::stringArgument(args, "expression").value_or(""));
  // No value at all reads "undefined", while a JSON null goes through jsonText and reads "null".
  if (!value) return mcp::text("undefined");
  return mcp::text(mcp::jsonText(*value));
}

json MCPServerImpl::toolWaitFor(const json& args) {
  std::string session = mcp::requireSession(args);
  auto page = cdp(session);
  std::string selector = mcp::stringArgument(args, "selector").value_or("");
  std::int64_t timeout = mcp::integerArgument(args, "timeout").value_or(mcp::kDefaultWaitForTimeout);
  // The page's own timer ends the wait; the reply may take the margin longer.
  constexpr std::int64_t kLongestWait = 24LL * 3600 * 1000;
  // The clamp keeps a negative or huge timeout from giving a negative or overflowing limit. The
  // default 10000 gives 10 s plus the 10 s margin, 20 s in all; -5 gives just the margin. The
  // script still receives the timeout as it was passed.
  auto limit = std::chrono::milliseconds(std::clamp<std::int64_t>(timeout, 0, kLongestWait)) + mcp::kPageWaitMargin;
  // The result is not looked at: "Found" is returned whenever evaluate comes back without
  // throwing.
  page->evaluate(waitForScript(scriptLiteral(selector), timeout), limit);
  return mcp::text("Found: " + selector);
}

}  // namespace halcyte
