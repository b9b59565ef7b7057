/*
 * Decides whether a JSON body is an acceptable MCP message or batch from a client, and extracts
 * what rule matching needs. readMCPBody parses, payload turns each object into an envelope through
 * mcpEnvelope, and inspectMCPValue applies the selected revision: the `initialize` handshake,
 * declared versions, the demands of 2026-07-28, the batch limits, then each method's rule. The
 * first failure ends the inspection with an MCPInfo that carries only the error text and the batch
 * flag. Call envelopes point into the parsed JSON, so that value has to outlive them.
 */
#include "SandboxEngine/inspect/mcp_message.h"

#include <cmath>

#include "SandboxEngine/inspect/inspected_json.h"
#include "SandboxEngine/inspect/serde_schema.h"

namespace halcyte::vizarovav {
namespace {

using json = nlohmann::json;

// Ids at or above this magnitude are refused. The bound is deliberately not
// 2^63: every signed 64-bit value is below it, and so are unsigned ones up to it.
constexpr std::uint64_t idMagnitudeBound = 9'300'000'000'000'000'000u;

// Null means that the key is absent. A member whose value is JSON null still yields a pointer,
// which is how `"result":null` counts as a result. The pointer leads into `object`.
const json* member(const json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Only the kind is set, since inspectMCPValue asks of a response nothing more than that it is not
// a call.
MCPEnvelope response(MCPEnvelope::Kind kind) {
  MCPEnvelope envelope;
  envelope.kind = kind;
  return envelope;
}

bool isNumberOrBoolean(const json& value) { return value.is_number() || value.is_boolean(); }

struct Payload {
  std::vector<MCPEnvelope> messages;
  bool isBatch = false;
};

std::variant<Payload, std::string> payload(const json& body) {
  Payload result;
  if (body.is_object()) {
    auto envelope = mcpEnvelope(body);
    if (auto* why = std::get_if<std::string>(&envelope)) return *why;
    result.messages.push_back(std::get<MCPEnvelope>(envelope));
    return result;
  }
  if (!body.is_array()) return std::string("JSON-RPC payload must be an object or array");
  // The array form decides, not the count: a batch of one is still a batch and falls under the
  // batch rules of inspectMCPValue.
  result.isBatch = true;
  if (body.empty()) return std::string("JSON-RPC batch must contain at least one message");
  result.messages.reserve(body.size());
  for (const json& element : body) {
    if (!element.is_object()) return std::string("JSON-RPC batch member must be an object");
    auto envelope = mcpEnvelope(element);
    if (auto* why = std::get_if<std::string>(&envelope)) return *why;
    const MCPEnvelope& e = std::get<MCPEnvelope>(envelope);
    // Comparing with the previous message is enough: when each neighbour agrees, the whole batch
    // is of one sort. A request and a notification are both calls and may stand together.
    if (!result.messages.empty() && result.messages.back().isCall() != e.isCall()) {
      return std::string("JSON-RPC batch cannot mix calls with responses");
    }
    result.messages.push_back(e);
  }
  return result;
}

// Starts from a fresh MCPInfo, so calls or HTTP metadata gathered before the failure do not reach
// the caller.
MCPInfo failed(std::string text, bool isBatch) {
  MCPInfo info;
  info.error = std::move(text);
  info.isBatch = isBatch;
  return info;
}

const json& emptyObject() {
  // Static, because inspectMCPValue keeps a pointer to it in place of missing params.
  static const json value = json::object();
  return value;
}

const std::string* mcpMessageStringMember(const json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  const json* value = member(*object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The `initialize` handshake, judged before any revision applies; its params
// follow the schema of the newest revision that has the handshake.
MCPInfo handshake(const MCPEnvelope& call, bool isBatch) {
  // Tested before anything else, so an `initialize` inside an array gets this text even under
  // 2025-03-26, the one revision that takes batches.
  if (isBatch) return failed("MCP `initialize` must be exactly one non-batched request", true);
  if (call.kind == MCPEnvelope::Kind::notification) return failed("MCP `initialize` must be a request with an id", false);
  if (!call.params) return failed("MCP `initialize` params are required", false);
  if (!call.params->is_object()) return failed("invalid MCP `initialize` params", false);
  if (auto text = methodRule("initialize")->validate(*call.params, MCPRevision::r20251125)) {
    return failed("invalid MCP `initialize` params: " + *text, false);
  }
  MCPInfo info;
  info.calls.push_back({"initialize", std::nullopt, MCPCall::Classification::available});
  return info;
}

}  // namespace

// Any top-level value is let through, so a bare `5` parses and payload refuses it with its own
// text instead of "invalid JSON". The depth limit is there for code that walks or copies the
// value.
std::optional<nlohmann::json> readMCPBody(std::string_view body) {
  return readInspectedJSON(body, JSONTopLevel::anyValue, mcpMaxNesting);
}

bool isValidMCPID(const json& value) {
  if (value.is_string()) return true;
  // Has to come before the is_number_integer test, which is also true for unsigned values and
  // would let those at or above the bound through. What reaches that test is signed, and its
  // magnitude cannot exceed 2^63, which is below the bound.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() < idMagnitudeBound;
  if (value.is_number_integer()) return true;
  if (value.is_number_float()) {
    // Decided by value: an integral number (1.0 included) within the bound.
    const double v = value.get<double>();
    // 1.0 and 1e3 pass, 1.5 fails the rounding test and 1e300 the bound. Integers too large for 64
    // bits are parsed as floating point and so are judged here too.
    return std::isfinite(v) && v == std::round(v) && std::fabs(v) < static_cast<double>(idMagnitudeBound);
  }
  return false;
}

std::variant<MCPEnvelope, std::string> mcpEnvelope(const json& object) {
  const json* jsonrpc = member(object, "jsonrpc");
  if (!jsonrpc) return std::string("JSON-RPC envelope is missing `jsonrpc`");
  if (!jsonrpc->is_string()) return std::string("JSON-RPC `jsonrpc` field must be a string");
  if (jsonrpc->get_ref<const std::string&>() != "2.0") return std::string("JSON-RPC version must be `2.0`");
  const json* method = member(object, "method");
  const json* result = member(object, "result");
  const json* error = member(object, "error");
  const json* id = member(object, "id");
  // Presence alone counts, so `"error":null` takes this branch and fails as a malformed error
  // response.
  if (error) {
    if (method) return std::string("JSON-RPC envelope cannot contain both `method` and `result`/`error`");
    if (result) return std::string("JSON-RPC response cannot contain both `result` and `error`");
    // An error response may have a null id or none, as when the request's id could not be read. A
    // success response needs a valid one.
    if (id && !id->is_null() && !isValidMCPID(*id)) return std::string("JSON-RPC error response `id` is invalid");
    const json* code = error->is_object() ? member(*error, "code") : nullptr;
    const json* message = error->is_object() ? member(*error, "message") : nullptr;
    // The error-code rule counts booleans as numbers.
    if (!code || !isNumberOrBoolean(*code) || !message || !message->is_string()) {
      return std::string("invalid JSON-RPC error response");
    }
    return response(MCPEnvelope::Kind::error);
  }
  if (!method) {
    if (!result) return std::string("JSON-RPC object must contain `method`, `result`, or `error`");
    if (!id || !isValidMCPID(*id)) return std::string("JSON-RPC success response `id` must be a string or signed integer");
    return response(MCPEnvelope::Kind::result);
  }
  if (result) return std::string("JSON-RPC envelope cannot contain both `method` and `result`/`error`");
  if (!method->is_string()) return std::string("JSON-RPC `method` field must be a string");
  const std::string& name = method->get_ref<const std::string&>();
  if (name.empty()) return std::string("JSON-RPC `method` field must not be empty");
  const json* params = member(object, "params");
  // An array passes at this level because JSON-RPC allows positional params. inspectMCPValue
  // refuses it later for the methods that have a rule.
  if (params && !params->is_object() && !params->is_array()) {
    return std::string("JSON-RPC `params` field must be an object or array when present");
  }
  // A null id is refused rather than read as no id. Only a call without the member becomes a
  // notification.
  if (id && !isValidMCPID(*id)) return std::string("JSON-RPC request `id` must be a string or signed integer");
  return MCPEnvelope{id ? MCPEnvelope::Kind::request : MCPEnvelope::Kind::notification, &object, name, params};
}

// Returns the text of the first failure, or nothing when `_meta` is acceptable. Both keys are
// looked for before the version is compared, so a wrong version without capabilities is reported
// as missing capabilities.
std::optional<std::string> validate2026Meta(const json& meta) {
  if (!meta.is_object()) return "`_meta` must be an object";
  const json* version = member(meta, "io.modelcontextprotocol/protocolVersion");
  if (!version) return "missing `_meta` key io.modelcontextprotocol/protocolVersion";
  const json* capabilities = member(meta, "io.modelcontextprotocol/clientCapabilities");
  if (!capabilities || !capabilities->is_object()) return "missing `_meta` key io.modelcontextprotocol/clientCapabilities";
  if (!version->is_string() || !sameText(version->get_ref<const std::string&>(), "2026-07-28")) {
    return "`_meta[\"io.modelcontextprotocol/protocolVersion\"]` must equal `2026-07-28`";
  }
  return std::nullopt;
}

// Null when any step of the path is missing or is not an object, which callers take as no
// declaration. The value found may be of any type, so callers test for a string themselves.
const json* declaredVersion(const json& message) {
  if (!message.is_object()) return nullptr;
  const json* params = member(message, "params");
  if (!params || !params->is_object()) return nullptr;
  const json* meta = member(*params, "_meta");
  if (!meta || !meta->is_object()) return nullptr;
  return member(*meta, "io.modelcontextprotocol/protocolVersion");
}

bool isStrictToolName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

MCPInfo inspectMCP(std::string_view body, std::optional<MCPRevision> revision, bool strictToolNames) {
  return inspectMCPValue(readMCPBody(body), revision, strictToolNames);
}

MCPInfo inspectMCPValue(const std::optional<json>& parsed, std::optional<MCPRevision> revision, bool strictToolNames) {
  if (!parsed) return failed("invalid JSON", false);
  const json& body = *parsed;
  auto read = payload(body);
  if (auto* why = std::get_if<std::string>(&read)) return failed(*why, body.is_array());
  const Payload& messages = std::get<Payload>(read);
  const bool isBatch = messages.isBatch;
  // Also false when no revision is selected, which lets the handshake below run before one has
  // been agreed.
  const bool is2026 = revision && *revision == MCPRevision::r20260728;

  const MCPEnvelope* initialize = nullptr;
  for (const MCPEnvelope& m : messages.messages) {
    if (m.isCall() && m.method == "initialize") {
      initialize = &m;
      break;
    }
  }
  // Under any revision but 2026-07-28 the handshake is judged alone and returns at once. The
  // exception is a single message that itself declares 2026-07-28: it needs a selected revision
  // and then goes through the general checks.
  if (initialize && !is2026) {
    const json* declared = body.is_object() ? declaredVersion(body) : nullptr;
    const bool declares2026 = declared && declared->is_string() && declared->get_ref<const std::string&>() == "2026-07-28";
    if (!declares2026) return handshake(*initialize, isBatch);
    if (!revision) return failed("MCP effective protocol revision has not been selected", isBatch);
  }
  if (!revision) return failed("MCP effective protocol revision has not been selected", isBatch);
  const MCPRevision r = *revision;
  const std::string rawRevision(r.rawValue());

  // A message without a declaration passes. A declaration that is not a string counts as a
  // mismatch.
  auto checkDeclared = [&](const json& message) {
    const json* declared = declaredVersion(message);
    return !declared || (declared->is_string() && sameText(declared->get_ref<const std::string&>(), rawRevision));
  };
  if (isBatch) {
    for (const json& element : body) {
      if (!checkDeclared(element)) return failed("MCP request metadata protocol version must match the selected revision", true);
    }
  } else if (!checkDeclared(body)) {
    return failed("MCP request metadata protocol version must match the selected revision", false);
  }

  MCPInfo info;
  if (is2026) {
    // Batches and responses have no string method at the top level, so both are refused under this
    // revision.
    const std::string* method = body.is_object() ? mcpMessageStringMember(&body, "method") : nullptr;
    if (!method) return failed("MCP 2026-07-28 HTTP bodies must contain one request or extension notification", isBatch);
    // payload has already checked the id, so its presence alone marks a request. Only requests
    // need `_meta` and set httpMethod, and hasHTTPMetadata must be set together with it.
    if (member(body, "id")) {
      const json* params = member(body, "params");
      const json* meta = params && params->is_object() ? member(*params, "_meta") : nullptr;
      if (!meta) return failed("MCP 2026-07-28 requests require params._meta", false);
      if (auto text = validate2026Meta(*meta)) return failed(*text, false);
      info.httpMethod = *method;
      info.hasHTTPMetadata = true;
    } else if (*method == "notifications/cancelled") {
      return failed("MCP 2026-07-28 notifications/cancelled is not available over HTTP", false);
    }
  }

  if (isBatch) {
    // The revision is checked before the size, so an oversized batch under another revision is
    // reported as not permitted. Exactly mcpMaxBatch messages still pass.
    if (r != MCPRevision::r20250326) return failed("MCP " + rawRevision + " does not permit top-level JSON-RPC batches", true);
    if (messages.messages.size() > mcpMaxBatch) {
      return failed("MCP batch exceeds " + std::to_string(mcpMaxBatch) + " messages", true);
    }
  }

  info.isBatch = isBatch;
  for (const MCPEnvelope& m : messages.messages) {
    // Responses add no call. Their presence is recorded once for the whole exchange.
    if (!m.isCall()) {
      info.hasResponse = true;
      continue;
    }
    const MethodRule* rule = methodRule(m.method);
    // A method without a rule is not refused here but passed on as an extension, with neither its
    // params nor its direction checked.
    if (!rule) {
      info.calls.push_back({m.method, std::nullopt, MCPCall::Classification::extension});
      continue;
    }
    const bool isRequest = m.kind == MCPEnvelope::Kind::request;
    // Three checks, from general to specific: the revision knows the method in some direction, the
    // message has the right form, and a client may send it. A method that only servers send
    // therefore passes this one and is refused by the last.
    if (!rule->clientToServer.contains(r) && !serverToClientRevisions(m.method).contains(r)) {
      return failed("MCP " + rawRevision + " does not make `" + m.method + "` available", isBatch);
    }
    if (isRequest != rule->isRequest) {
      return failed("MCP " + rawRevision + " defines `" + m.method + "` as a " +
                        (rule->isRequest ? "request" : "notification"),
                    isBatch);
    }
    if (!rule->clientToServer.contains(r)) {
      return failed("MCP " + rawRevision + " does not permit `" + m.method + "` in the client-to-server direction",
                    isBatch);
    }
    const json* params = m.params;
    if (!params) {
      if (rule->requiredParams.contains(r)) {
        return failed("invalid `" + m.method + "` params for MCP " + rawRevision +
                          ": required `params` field is missing",
                      isBatch);
      }
      // Missing params are validated as an empty object, so the schema still runs when the
      // revision does not require the field.
      params = &emptyObject();
    } else if (!params->is_object()) {
      return failed("invalid `" + m.method + "` params: MCP method params must be a JSON object", isBatch);
    }
    if (auto text = rule->validate(*params, r)) {
      return failed("invalid `" + m.method + "` params for MCP " + rawRevision + ": " + *text, isBatch);
    }
    std::optional<std::string> tool;
    // httpName is filled under every revision, unlike httpMethod, and in a batch the last such
    // call sets it. The strict name check applies to tools/call alone; a prompt name or resource
    // URI is taken as it stands.
    if (rule->name == "tools/call") {
      if (const std::string* name = mcpMessageStringMember(params, "name")) {
        if (strictToolNames && !isStrictToolName(*name)) return failed("invalid MCP tool name", isBatch);
        tool = *name;
        info.httpName = *name;
      }
    } else if (rule->name == "prompts/get") {
      if (const std::string* name = mcpMessageStringMember(params, "name")) info.httpName = *name;
    } else if (rule->name == "resources/read") {
      if (const std::string* uri = mcpMessageStringMember(params, "uri")) info.httpName = *uri;
    }
    info.calls.push_back({m.method, std::move(tool), MCPCall::Classification::available});
  }
  return info;
}

}  // namespace halcyte::vizarovav
