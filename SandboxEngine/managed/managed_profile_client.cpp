/*
 * Each public call builds a path and an optional body, send() turns them into one blocking HTTP
 * exchange and rejects a status outside 2xx, and a static decoder reads the body into a record.
 * The decoders share parseBody() for the text and Members for the fields; both report trouble by
 * throwing, so a record is returned whole or not at all. A profile list is read twice from the
 * same bytes, once into typed records and once into the manifest text that signatures cover.
 */
#include "SandboxEngine/managed/managed_profile_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/http/url.h"
#include "Platform/core/outside_json.h"

namespace halcyte {
namespace {

// Strict reading of one answer object: every member required unless read as
// optional (where null counts as absent); the first failure is thrown.
class Members {
 public:
  // Keeps a reference to the object, not a copy, so the parsed document must stay alive as long as
  // the reader does. The path is the object's place in the answer, empty at the root, and goes
  // into each failure thrown here.
  Members(const nlohmann::json& object, std::string path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) throw ManagedProfileClientError::undecodable(DecodeFailure{DecodeError::wrongType, where()});
  }

  const nlohmann::json& required(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null())
      throw ManagedProfileClientError::undecodable(DecodeFailure{DecodeError::missingMember, where(key)});
    return *it;
  }
  const nlohmann::json* optional(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  std::string string(const char* key) const { return asString(required(key), key); }
  std::optional<std::string> optionalString(const char* key) const {
    const nlohmann::json* value = optional(key);
    if (!value) return std::nullopt;
    return asString(*value, key);
  }
  std::int64_t integer(const char* key) const {
    auto value = exactInt64(required(key));
    if (!value) throw wrongType(key);
    return *value;
  }
  bool boolean(const char* key) const {
    const auto& value = required(key);
    if (!value.is_boolean()) throw wrongType(key);
    return value.get<bool>();
  }
  const nlohmann::json& array(const char* key) const {
    const auto& value = required(key);
    if (!value.is_array()) throw wrongType(key);
    return value;
  }
  const nlohmann::json& object(const char* key) const {
    const auto& value = required(key);
    if (!value.is_object()) throw wrongType(key);
    return value;
  }
  // Joins the object's path and the key with a dot: path "profiles.0" and key "version" give
  // "profiles.0.version", while at the root the key stands alone. Without a key it names the
  // object itself.
  std::string where(const char* key = nullptr) const {
    if (!key) return path_;
    return path_.empty() ? key : path_ + "." + key;
  }
  ManagedProfileClientError wrongType(const char* key) const {
    return ManagedProfileClientError::undecodable(DecodeFailure{DecodeError::wrongType, where(key)});
  }

 private:
  std::string asString(const nlohmann::json& value, const char* key) const {
    if (!value.is_string()) throw wrongType(key);
    return value.get<std::string>();
  }
  const nlohmann::json& object_;
  std::string path_;
};

// The control plane's answers nest a few levels (a manifest's settings, at
// most AnyCodable::maxDepth); a deeper text is refused before it is parsed.
constexpr int kMaxAnswerNesting = 64;

nlohmann::json parseBody(const std::string& body) {
  auto json = parseOutsideJSON(body, kMaxAnswerNesting);
  // The nesting scan runs only after a failed parse, to tell a text that is too deep from one that
  // is malformed. Both throw, so callers never see a discarded value.
  if (json.is_discarded() && jsonNestedDeeperThan(body, kMaxAnswerNesting))
    throw ManagedProfileClientError::undecodable("the answer nests deeper than " + std::to_string(kMaxAnswerNesting) +
                                                 " levels");
  if (json.is_discarded()) throw ManagedProfileClientError::undecodable("the answer is not JSON");
  return json;
}

template <class T>
T decoded(Result<T, DecodeFailure> result) {
  if (!result) throw ManagedProfileClientError::undecodable(result.error());
  return std::move(result).value();
}

// Reads the fields in a fixed order and stops at the first bad one. `path` is where the manifest
// sits in the answer, so the third asset of the first profile is reported under
// "profiles.0.manifest.assets.2".
ManagedProfileClient::ManifestPayload decodeManifest(const nlohmann::json& json, const std::string& path) {
  Members m(json, path);
  ManagedProfileClient::ManifestPayload manifest;
  manifest.profileId = m.string("profileId");
  manifest.version = m.integer("version");
  manifest.name = m.string("name");
  for (const auto& [key, value] : m.object("settings").items()) {
    auto setting = AnyCodable::fromJSON(value);
    if (!setting) throw m.wrongType("settings");
    manifest.settings.emplace(key, std::move(setting).value());
  }
  const auto& assets = m.array("assets");
  for (std::size_t i = 0; i < assets.size(); ++i)
    manifest.assets.push_back(decoded(ManagedAssetMetadata::fromJSON(assets[i], m.where("assets") + "." + std::to_string(i))));
  manifest.mtls = decoded(ManagedMTLSConfig::fromJSON(m.object("mtls"), m.where("mtls")));
  Members key(m.object("signingKey"), m.where("signingKey"));
  manifest.signingKey.id = key.string("id");
  manifest.signingKey.publicKeyPem = key.string("publicKeyPem");
  manifest.publishedAt = m.string("publishedAt");
  return manifest;
}

// An internet date-time with a fractional part ("2026-01-02T03:04:05.678Z").
std::optional<double> parseFractionalDate(std::string_view text) {
  // The seconds of a full date-time end at index 18, so a fraction has to start at index 19.
  // "2026-02-01T00:00:00Z" has 20 characters with 'Z' there and reads as absent. The length test
  // comes first so that text[19] exists.
  if (text.size() < 21 || text[19] != '.') return std::nullopt;
  return parseISO8601(text);
}

bool isLoopbackHost(std::string host) {
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// RFC 3986 pchar plus "/": everything else of the appended text is percent-encoded.
std::string encodePath(std::string_view text) {
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, since a negative char would be out of range for isalnum and for
  // the hex table. The percent sign is not among the kept characters, so text that is already
  // encoded gets encoded again: "%20" becomes "%2520".
  for (unsigned char c : text) {
    if (std::isalnum(c) || kept.find(char(c)) != kept.npos) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

ManagedProfileClient::ManagedProfileClient(std::string serverURL, HTTPClient& http, std::function<double()> now,
                                           std::function<bool()> keepGoing)
    : serverURL_(std::move(serverURL)),
      http_(&http),
      now_(now ? std::move(now) : currentTimeSeconds),
      keepGoing_(std::move(keepGoing)) {}

std::string ManagedProfileClient::endpointURL(const std::string& path) const {
  // The parsed parts serve only to check the base; the result is cut from the original text. Both
  // refusals come before a request exists, so no code or token is sent to a base that fails them.
  auto parts = parseURLComponents(serverURL_);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") || parts->host.empty())
    throw HTTPError(HTTPError::Code::invalidURL, serverURL_);
  if (parts->scheme == "http" && !isLoopbackHost(parts->host))
    throw ManagedProfileClientError::insecureServerURL(serverURL_);

  // Split the text itself, so the base's own path stays exactly as written.
  const std::size_t authority = serverURL_.find("://") + 3;
  const std::size_t pathStart = std::min(serverURL_.find_first_of("/?#", authority), serverURL_.size());
  const std::size_t pathEnd = std::min(serverURL_.find_first_of("?#", pathStart), serverURL_.size());
  std::string basePath = serverURL_.substr(pathStart, pathEnd - pathStart);
  if (basePath.empty() || basePath.back() != '/') basePath += '/';
  return serverURL_.substr(0, pathStart) + basePath + encodePath(path) + serverURL_.substr(pathEnd);
}

// The four endpoint calls all go through here, so the URL check, the size cap and the stall limit
// apply to each of them. A response that is returned has passed assertOK(), which lets the
// decoders take a 2xx status for granted.
HTTPResponse ManagedProfileClient::send(const std::string& method, const std::string& path,
                                        const std::optional<std::string>& bearer,
                                        const std::optional<std::string>& body) const {
  HTTPRequest request;
  request.method = method;
  request.url = endpointURL(path);
  request.stallTimeout = stallTimeout;
  request.maxBodyBytes = maxBodyBytes;
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  HTTPTransferHandlers handlers;
  // The handler holds `this` and is used while perform() blocks, so the client has to outlive the
  // call. With no keepGoing_ the handler is left unset, because calling an empty std::function
  // throws.
  if (keepGoing_) handlers.onProgress = [this](const HTTPProgress&) { return keepGoing_(); };
  HTTPResponse response = http_->perform(request, handlers);
  assertOK(response);
  return response;
}

void ManagedProfileClient::assertOK(const HTTPResponse& response) {
  if (response.status <= 0) throw ManagedProfileClientError::httpError(-1, "no response");
  if (response.successful()) return;
  throw ManagedProfileClientError::httpError(response.status, isValidUTF8(response.body) ? response.body : "");
}

ManagedProfileClient::EnrollResponse ManagedProfileClient::enroll(const std::string& code,
                                                                  const std::string& installPubkeyHex,
                                                                  const std::string& deviceName,
                                                                  const std::optional<std::string>& app) const {
  nlohmann::json body{{"code", code}, {"installPubkeyHex", installPubkeyHex}, {"deviceName", deviceName}};
  if (app) body["app"] = *app;
  // Bytes in the texts that are not UTF-8 would make a strict dump() throw; here they are replaced
  // by U+FFFD and the request still goes out. No bearer is passed, as the token comes from this
  // call's answer.
  auto response = send("POST", "v1/enroll", std::nullopt, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return decodeEnrollResponse(response.body);
}

std::pair<ManagedProfileClient::ProfilesResponse, ManagedProfileClient::RawManifests>
ManagedProfileClient::fetchProfiles(const std::string& installId, const std::string& bearer) const {
  auto response = send("GET", "v1/installs/" + installId + "/profiles", bearer, std::nullopt);
  // The typed decode runs first, so a malformed list is reported with a field path before
  // extractManifestBytes() can raise its less precise error. Both read the same bytes, so each
  // typed entry has its manifest text in the map under the entry's profileId.
  ProfilesResponse profiles = decodeProfilesResponse(response.body);
  return {std::move(profiles), extractManifestBytes(response.body)};
}

ManagedProfileClient::HeartbeatResponse ManagedProfileClient::heartbeat(const std::string& installId,
                                                                        const std::string& bearer) const {
  auto response = send("POST", "v1/installs/" + installId + "/heartbeat", bearer, std::string("{}"));
  return decodeHeartbeatResponse(response.body);
}

ManagedProfileClient::CertResponse ManagedProfileClient::signCSR(const std::string& installId,
                                                                 const std::string& bearer,
                                                                 const std::optional<std::string>& profileId,
                                                                 const std::string& csrPem) const {
  nlohmann::json body{{"csrPem", csrPem}};
  if (profileId) body["profileId"] = *profileId;
  auto response = send("POST", "v1/installs/" + installId + "/cert", bearer,
                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // now_() is read after the answer has arrived, so a fallback date is the time of decoding and
  // not of the request.
  return decodeCertResponse(response.body, now_());
}

ManagedProfileClient::EnrollResponse ManagedProfileClient::decodeEnrollResponse(const std::string& body) {
  auto json = parseBody(body);
  Members m(json, "");
  EnrollResponse out;
  out.installId = m.string("installId");
  out.installToken = m.string("installToken");
  out.orgSlug = m.string("orgSlug");
  out.userId = m.string("userId");
  out.userEmail = m.string("userEmail");
  out.app = m.optionalString("app");
  return out;
}

ManagedProfileClient::ProfilesResponse ManagedProfileClient::decodeProfilesResponse(const std::string& body) {
  auto json = parseBody(body);
  Members m(json, "");
  ProfilesResponse out;
  const auto& entries = m.array("profiles");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Members e(entries[i], "profiles." + std::to_string(i));
    ProfileEntry entry;
    entry.profileId = e.string("profileId");
    entry.version = e.integer("version");
    entry.manifest = decodeManifest(e.object("manifest"), e.where("manifest"));
    entry.signatureB64 = e.string("signatureB64");
    entry.signingKeyPublicPem = e.string("signingKeyPublicPem");
    entry.sealedPayloadB64 = e.string("sealedPayloadB64");
    out.profiles.push_back(std::move(entry));
  }
  // Read after the entries, so a bad entry is reported ahead of a missing `revoked`.
  out.revoked = m.boolean("revoked");
  return out;
}

ManagedProfileClient::HeartbeatResponse ManagedProfileClient::decodeHeartbeatResponse(const std::string& body) {
  auto json = parseBody(body);
  Members m(json, "");
  HeartbeatResponse out;
  const auto& entries = m.array("profiles");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Members e(entries[i], "profiles." + std::to_string(i));
    out.profiles.push_back({e.string("profileId"), e.integer("version")});
  }
  out.revoked = m.boolean("revoked");
  return out;
}

ManagedProfileClient::CertResponse ManagedProfileClient::decodeCertResponse(const std::string& body, double now) {
  auto json = parseBody(body);
  Members m(json, "");
  CertResponse out;
  out.certPem = m.string("certPem");
  out.caCertPem = m.string("caCertPem");
  out.serialHex = m.string("serialHex");
  // Both dates must be present as strings; only their format is forgiven. "2026-01-01T00:00:00.5Z"
  // gives 1767225600.5, while a date without a fraction gives `now`, the same as unreadable text.
  out.notBefore = parseFractionalDate(m.string("notBefore")).value_or(now);
  out.notAfter = parseFractionalDate(m.string("notAfter")).value_or(now);
  return out;
}

ManagedProfileClient::RawManifests ManagedProfileClient::extractManifestBytes(const std::string& body) {
  auto json = parseBody(body);
  if (json.is_discarded()) throw ManagedProfileClientError::undecodable("the answer is not JSON");
  auto profiles = json.is_object() ? json.find("profiles") : json.end();
  if (!json.is_object() || profiles == json.end() || !profiles->is_array())
    throw ManagedProfileClientError::sealedPayloadInvalid();
  for (const auto& element : *profiles)
    if (!element.is_object()) throw ManagedProfileClientError::sealedPayloadInvalid();

  RawManifests out;
  for (const auto& element : *profiles) {
    auto id = element.find("profileId");
    auto manifest = element.find("manifest");
    // Such an entry is passed over without an error when this is called directly; in
    // fetchProfiles() the typed decode has already refused it.
    if (id == element.end() || !id->is_string() || manifest == element.end()) continue;
    // nlohmann keeps object members sorted by key, so dump() is compact and sorted.
    // An id listed twice would check one entry's signature over another's
    // manifest: the answer is refused.
    if (!out.emplace(id->get<std::string>(), manifest->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict))
             .second)
      throw ManagedProfileClientError::undecodable("profile " + id->get<std::string>() + " is listed more than once");
  }
  return out;
}

}  // namespace halcyte
