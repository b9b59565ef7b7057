/*
 * Joins the known parts of a fault into one text: line, path, then message.
 */
#include "SandboxEngine/policy/parse_error.h"

namespace halcyte::vizarovav {

std::string ParseError::description() const {
  std::string text;
  if (line) text += "line " + std::to_string(*line) + ": ";
  if (!path.empty()) text += path + ": ";
  text += message;
  return text;
}

}  // namespace halcyte::vizarovav
