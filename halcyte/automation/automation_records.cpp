/*
 * Builds the JSON form of session and profile records; unset optional members and a false reused
 * flag are left out, so readers must test for the key.
 */
#include "halcyte/automation/automation_records.h"

namespace halcyte {

nlohmann::json AutomationSessionInfo::toDict() const {
  nlohmann::json object = {{"id", id}, {"profileName", profileName}, {"webSocketDebuggerUrl", cdpURL}};
  if (profileID) object["profileId"] = *profileID;
  if (reused) object["reused"] = true;
  return object;
}

nlohmann::json AutomationProfileInfo::toDict() const {
  nlohmann::json object = {{"id", id}, {"name", name}, {"isPersistent", isPersistent}};
  if (color) object["color"] = *color;
  return object;
}

}  // namespace halcyte
