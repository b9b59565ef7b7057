// The mTLS leaf of a managed profile: whether the one in place is still good,
// and the issue of a new one by the control plane.

#include <openssl/crypto.h>

#include <filesystem>

#include "Platform/core/encoding.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/crypto/certificate_request.h"
#include "Platform/crypto/x509_certificate.h"
#include "SandboxEngine/managed/managed_profile_sync.h"
#include "SandboxEngine/managed/pending_mtls_file.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kPEMFileMode = 0644;

}  // namespace

bool ManagedProfileSync::hasValidLeafCert(const UUID& profileId, double marginSeconds) const {
  auto text = readFile(env_.store.mtlsCertURL(profileId));
  if (!text || !isValidUTF8(*text)) return false;
  auto key = loadMTLSPrivateKey(env_.keychain, profileId);
  if (!key) return false;
  auto certificate = X509Certificate::fromPEM(*text);
  if (!certificate || !certificate->hasPublicKeyOf(*key)) return false;
  return certificate->expiresAfter(now() + marginSeconds);
}

void ManagedProfileSync::issueMTLSLeaf(const ManagedProfile& profile) {
  PassScope pass(*this, profile.installId);
  const std::optional<Enrolment> began = enrolmentOf(profile.installId);
  if (!began) throw ManagedProfileClientError::notEnrolled();
  issueMTLSLeaf(profile, *began);
}

void ManagedProfileSync::issueMTLSLeaf(const ManagedProfile& profile, const Enrolment& began) {
  const InstallIdentity* record = &began.record;

  auto key = RSAPrivateKey::generate(leafKeyBits);
  auto der = key ? key->pkcs1DER() : std::nullopt;
  if (!der) throw ManagedSyncError("Could not create the key of the profile's client certificate");
  auto request = makeCertificateRequestPEM(*key, leafCommonNamePrefix + record->installId);
  if (!request) throw ManagedSyncError("Could not create the request for the profile's client certificate");

  auto answer = clientFor(record->serverURL, profile.installId)
                    .signCSR(record->installId, began.token, unicode::lowercased(profile.id.string()), *request);
  requireEnrolled(profile.installId, began);
  // A certificate for another key would never count as valid and be issued
  // again on every pass; refuse it before anything changes.
  auto certificate = X509Certificate::fromPEM(answer.certPem);
  if (!certificate || !certificate->hasPublicKeyOf(*key))
    throw ManagedSyncError("The control plane's client certificate does not match the request");

  // Both PEMs aside, then the key, then both into place (the CA first, the
  // certificate last). The store's reader takes the certificate that belongs
  // to the stored key, in place or aside, so it sees the old pair until the
  // key is stored and the new one from then on, also when a rename fails for
  // good; a cut before the renames fails the key match of hasValidLeafCert
  // and is issued again.
  fs::path cert = env_.store.mtlsCertURL(profile.id);
  fs::path ca = env_.store.mtlsCAURL(profile.id);
  const fs::path pendingCert = pendingMTLSFile(cert);
  const fs::path pendingCA = pendingMTLSFile(ca);
  std::error_code ec;
  fs::create_directories(cert.parent_path(), ec);
  if (auto written = writeFileAtomically(pendingCert, answer.certPem, kPEMFileMode); !written)
    throw ManagedSyncError(written.error().description());
  if (auto written = writeFileAtomically(pendingCA, answer.caCertPem, kPEMFileMode); !written)
    throw ManagedSyncError(written.error().description());
  if (auto stored = storeMTLSPrivateKey(env_.keychain, *der, profile.id, answer.serialHex); !stored)
    throw ManagedSyncError(stored.error().description());
  for (const auto& [from, to] : {std::pair{pendingCA, ca}, std::pair{pendingCert, cert}}) {
    fs::rename(from, to, ec);
    if (ec) throw ManagedSyncError(SystemError{"rename " + from.string(), ec.value()}.description());
  }
  (void)syncDirectory(cert.parent_path());
  OPENSSL_cleanse(der->data(), der->size());
  logLine(logTag, "issued mTLS leaf for profile " + profile.id.string() + " (serial " + answer.serialHex + ")");
  fireMTLSRenewed(profile.id);
}

}  // namespace halcyte
