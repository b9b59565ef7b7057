/*
 * Builds a profile's client identity by checking the certificate file, then the key, then packing
 * both and opening the pack again. The first step that fails ends the build and decides the
 * error's kind, while the detail text carries the cause. identity() puts the cache and its mutex
 * around buildIdentity(), which touches neither. Callers share the result through a shared
 * pointer, so purge() takes nothing away from a caller that still holds it.
 */
#include "SandboxEngine/trace/analytics_mtls_identity.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "Platform/crypto/rsa_private_key.h"
#include "SandboxEngine/managed/managed_profile_sync.h"
#include "SandboxEngine/managed/pkcs12_builder.h"

namespace halcyte {
namespace fs = std::filesystem;

std::string AnalyticsMTLSIdentity::Error::name() const {
  switch (kind) {
    case Kind::pkcs12ImportFailed:
      return "pkcs12ImportFailed(" + std::to_string(status) + ")";
    case Kind::missingMaterial:
      return "missingMaterial";
    case Kind::invalidCertificate:
      return "invalidCertificate";
    case Kind::identityExtractionFailed:
      return "identityExtractionFailed";
  }
  // Reached only when kind holds a value outside the enumeration; without a default label, a
  // compiler can warn about a kind added later.
  return "unknown";
}

std::string AnalyticsMTLSIdentity::Error::description() const {
  switch (kind) {
    case Kind::pkcs12ImportFailed:
      return "The managed profile's client certificate could not be loaded.";
    case Kind::missingMaterial:
      return "The managed profile's client key is missing from the keychain.";
    case Kind::invalidCertificate:
      return "The managed profile's client certificate is missing or unreadable.";
    case Kind::identityExtractionFailed:
      return "The managed profile's client certificate does not match its key.";
  }
  return "The managed profile's client identity is unavailable.";
}

AnalyticsMTLSIdentity::AnalyticsMTLSIdentity(const ManagedProfileStore& store, Keychain& keychain)
    : store_(store), keychain_(keychain) {}

Result<AnalyticsMTLSIdentity::Identity, AnalyticsMTLSIdentity::Error> AnalyticsMTLSIdentity::identity(
    const UUID& profileId) {
  // Held through the whole build, so a purge() that arrives meanwhile waits and then erases the
  // fresh entry; otherwise a build from old files could enter the cache after the purge. A slow
  // build therefore also holds up requests for other profiles.
  std::lock_guard lock(cacheLock_);
  if (auto it = cache_.find(profileId); it != cache_.end()) return it->second;
  auto built = buildIdentity(profileId);
  if (built) cache_[profileId] = *built;
  return built;
}

void AnalyticsMTLSIdentity::purge(const UUID& profileId) {
  std::lock_guard lock(cacheLock_);
  cache_.erase(profileId);
}

namespace {

std::optional<std::string> readSmallFile(const fs::path& path, std::uintmax_t limit) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file may have grown since its size was taken, so the text is measured again; exactly
  // 1048576 bytes pass under that limit, one more is refused.
  if (in.bad() || text.size() > limit) return std::nullopt;
  return text;
}

}  // namespace

Result<AnalyticsMTLSIdentity::Identity, AnalyticsMTLSIdentity::Error> AnalyticsMTLSIdentity::buildIdentity(
    const UUID& profileId) const {
  using Kind = Error::Kind;
  const fs::path certificatePath = store_.mtlsCertURL(profileId);
  auto text = readSmallFile(certificatePath, maxCertificateFileBytes);
  if (!text || !isValidUTF8(*text))
    return fail(Error{Kind::invalidCertificate, 0, "cannot read " + certificatePath.string() + " as UTF-8 text"});
  // Only the Base64 is checked here, not the certificate inside: a block holding AAAA decodes to
  // three zero bytes, passes, and ends later as pkcs12ImportFailed.
  auto certificateDER = derFromPEM(*text, "CERTIFICATE");
  if (!certificateDER) return fail(Error{Kind::invalidCertificate, 0, "no CERTIFICATE block"});

  auto keyDER = ManagedProfileSync::readMTLSPrivateKey(keychain_, profileId);
  if (!keyDER) return fail(Error{Kind::missingMaterial, 0, keyDER.error().description()});
  auto key = RSAPrivateKey::fromPKCS1DER(*keyDER);
  if (!key) return fail(Error{Kind::missingMaterial, 0, "the stored key is no RSA private key"});
  auto pkcs8 = key->pkcs8DER();
  if (!pkcs8) return fail(Error{Kind::missingMaterial, 0, "the key has no PKCS #8 form"});

  // A fresh password per build, never stored: the blob lives only until it
  // is opened again below.
  const std::string password = base64Encode(randomBytes(passwordBytes));
  auto blob = PKCS12Builder::build(*certificateDER, *pkcs8, password, pkcs12Iterations);
  if (!blob) return fail(Error{Kind::pkcs12ImportFailed, -1, blob.error().description()});

  auto opened = ClientIdentity::fromPKCS12(*blob, password);
  if (!opened) {
    const auto& failure = opened.error();
    // The pack opened but certificate and key do not belong together, for example an EC
    // certificate stored beside an RSA key.
    if (failure.kind == ClientIdentityImportError::Kind::noIdentity)
      return fail(Error{Kind::identityExtractionFailed, 0, failure.detail});
    // A status of 0 becomes -1, so name() gives pkcs12ImportFailed(-1) and not a code that reads
    // as success.
    return fail(Error{Kind::pkcs12ImportFailed, failure.status != 0 ? failure.status : -1, failure.detail});
  }
  return *opened;
}

std::optional<std::string> AnalyticsMTLSIdentity::derFromPEM(std::string_view text, std::string_view type) {
  // The closing dashes are part of the marker, so a CERTIFICATE REQUEST block does not match the
  // type CERTIFICATE.
  const std::string begin = "-----BEGIN " + std::string(type) + "-----";
  const std::string end = "-----END " + std::string(type) + "-----";
  const auto start = text.find(begin);
  if (start == std::string_view::npos) return std::nullopt;
  const auto bodyStart = start + begin.size();
  // Searching from the body onwards skips an END line that stands before the block and keeps the
  // length below from underflowing.
  const auto stop = text.find(end, bodyStart);
  if (stop == std::string_view::npos) return std::nullopt;
  std::string base64;
  base64.reserve(stop - bodyStart);
  for (char c : text.substr(bodyStart, stop - bodyStart)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    base64 += c;
  }
  auto der = base64Decode(base64);
  if (!der || der->empty()) return std::nullopt;
  return der;
}

}  // namespace halcyte
