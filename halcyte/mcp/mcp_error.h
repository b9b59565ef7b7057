#pragma once

// The error of the MCP server. Every tool failure is one of these; the
// dispatch turns it into an error result whose text is "Error: " followed by
// description(), so the AI client always gets an answer.

#include <exception>
#include <string>

namespace halcyte {

class MCPError : public std::exception {
 public:
  enum class Kind {
    missingParam,  // carries the parameter's name
    apiFailed,     // carries the message shown as it is
    cdpFailed,     // carries the DevTools client's message
    unknownTool,   // carries the tool name as received
  };

  MCPError(Kind kind, std::string detail);

  static MCPError missingParam(std::string name) { return {Kind::missingParam, std::move(name)}; }
  static MCPError apiFailed(std::string message) { return {Kind::apiFailed, std::move(message)}; }
  static MCPError cdpFailed(std::string message) { return {Kind::cdpFailed, std::move(message)}; }
  static MCPError unknownTool(std::string name) { return {Kind::unknownTool, std::move(name)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The user-facing text.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string detail_;
  std::string description_;
};

}  // namespace halcyte
