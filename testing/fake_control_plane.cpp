/*
 * Answers enrolment, profile-list and certificate requests over HTTP and holds them to a strict
 * form. A successful enrolment stores an install with a new token and registers that install's two
 * routes, whose handlers look the token up again on each request. A malformed request is recorded
 * through problem() and gets a 400, while a wrong code or token gets a plain 401. Profiles go out
 * signed and sealed to the machine key given at enrolment, and certificates are issued by the test
 * CA. Handlers and accessors share the recorded lists under mutex_, which is released before
 * problem(), authorised() or a test hook runs.
 */
#include "testing/fake_control_plane.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <set>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/core/random.h"
#include "Platform/crypto/aes.h"
#include "Platform/crypto/key_derivation.h"
#include "Platform/crypto/sha256.h"
#include "Platform/crypto/x25519.h"
#include "SandboxEngine/managed/managed_bundle_crypto.h"

namespace halcyte::testing {
namespace {

using Request = HTTPTestServer::Request;
using Response = HTTPTestServer::Response;

// Assigning the header list replaces whatever Response::text put there, so Content-Type is the one
// header set here.
Response json(int status, const nlohmann::json& body) {
  Response response = Response::text(status, body.dump());
  response.headers = {{"Content-Type", "application/json"}};
  return response;
}

// Returns a set so that callers can compare member names regardless of their order. One missing or
// extra member makes the comparison fail.
std::set<std::string> keysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// The handlers use this to insist on lowercase: a text passes when it equals its lowercased form.
// The cast matters because tolower is undefined for negative char values.
std::string lowercased(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "2026-12-16T10:00:00.250Z"
std::string fractionalDate(double seconds) {
  // The first 19 characters run through the seconds, "2026-12-16T10:00:00". The fraction is a
  // constant, not the real one, so the client always has to parse fractional seconds.
  std::string whole = formatISO8601(seconds);
  return whole.substr(0, 19) + ".250Z";
}

// Encrypts so that the holder of the recipient's private key can open it. The output is the
// ephemeral public key, the 12-byte nonce, then the AES-GCM result. The key derivation takes both
// public keys, ephemeral first, and the opening side must use the same order and label. A fresh
// key pair per call makes two seals of one plaintext differ.
std::string seal(const std::string& plaintext, const std::string& recipientPublicKey) {
  auto ephemeral = X25519PrivateKey::generate();
  auto key = hkdfSHA256(*ephemeral.sharedSecret(recipientPublicKey), ephemeral.publicKey() + recipientPublicKey,
                        ManagedBundleCrypto::sealedBoxContextLabel, 32);
  std::string nonce = randomBytes(12);
  return ephemeral.publicKey() + nonce + *aes256GCMSeal(*key, nonce, plaintext);
}

// Turns an OpenSSL free function into a deleter type without state, so an early return in a
// handler still releases the object. unique_ptr does not call it for a null pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the caller
// frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(length));
}

}  // namespace

// Enrolment is the one route at the start. The per-install routes appear when enroll() has handed
// out an id.
FakeControlPlane::FakeControlPlane() {
  server_.serve("/api/v1/enroll", [this](const Request& request) { return enroll(request); });
}

std::string FakeControlPlane::baseURL() const { return server_.url("api"); }

// Returns a copy taken under the lock, so the caller's list stays fixed while handlers go on
// appending.
std::vector<std::string> FakeControlPlane::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}
std::vector<FakeControlPlane::Install> FakeControlPlane::installs() const {
  std::lock_guard lock(mutex_);
  return installs_;
}
std::vector<FakeControlPlane::SignedRequest> FakeControlPlane::signedRequests() const {
  std::lock_guard lock(mutex_);
  return signed_;
}
std::size_t FakeControlPlane::profileFetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

// Takes mutex_ itself, so a handler must have let go of the lock before calling it.
Response FakeControlPlane::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(text);
  return json(400, {{"error", text}});
}

std::string FakeControlPlane::publicKeyPEM(const Ed25519PublicKey& key) {
  std::string raw = key.raw();
  Owned<EVP_PKEY, EVP_PKEY_free> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), pkey.get());
  return bioText(bio.get());
}

Response FakeControlPlane::enroll(const Request& request) {
  if (request.method != "POST") return problem("enroll: method " + request.method);
  if (request.header("Content-Type") != "application/json") return problem("enroll: Content-Type");
  if (request.header("Authorization")) return problem("enroll: Authorization sent");
  if (request.header("Accept")) return problem("enroll: Accept sent");
  // With exceptions turned off, malformed JSON yields a discarded value, which fails the is_object
  // test below.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  // The exact member check comes before any indexing, because operator[] on a mutable JSON object
  // would insert a missing member as null.
  if (!body.is_object() || keysOf(body) != std::set<std::string>{"code", "installPubkeyHex", "deviceName"})
    return problem("enroll: body " + request.body);
  if (!body["code"].is_string() || !body["deviceName"].is_string() || !body["installPubkeyHex"].is_string())
    return problem("enroll: member types");
  std::string hex = body["installPubkeyHex"];
  auto machineKey = hexDecode(hex);
  // 64 lowercase hex digits give the 32 bytes of an X25519 public key, which seal() later uses as
  // the recipient.
  if (hex.size() != 64 || lowercased(hex) != hex || !machineKey) return problem("enroll: installPubkeyHex " + hex);
  if (body["code"] != code) return json(401, {{"error", "invalid or expired enrollment code"}});

  Install install;
  {
    // Numbering and appending share one lock, so two enrolments at once cannot get the same id.
    // With two installs stored, the next id ends in 3.
    std::lock_guard lock(mutex_);
    install.installId = installIdPrefix + std::to_string(installs_.size() + 1);
    install.token = "tok-" + hexEncode(randomBytes(8));
    install.machinePublicKey = *machineKey;
    install.deviceName = body["deviceName"];
    installs_.push_back(install);
  }
  // The route handlers outlive this call, so they capture their own copy of the id. Both routes
  // are registered before the reply, and the client can use them as soon as it learns the id.
  const std::string id = install.installId;
  server_.serve("/api/v1/installs/" + id + "/profiles", [this, id](const Request& r) { return listProfiles(id, r); });
  server_.serve("/api/v1/installs/" + id + "/cert", [this, id](const Request& r) { return signCertificate(id, r); });
  return json(201, {{"installId", id},
                    {"installToken", install.token},
                    {"orgSlug", orgSlug},
                    {"userId", "user-7"},
                    {"userEmail", userEmail},
                    {"app", nullptr}});
}

// Id and token must belong to the same install, so one install's token does not open another's
// routes. The result is a copy that stays valid after the lock is released.
std::optional<FakeControlPlane::Install> FakeControlPlane::authorised(const std::string& installId,
                                                                      const Request& request) {
  std::lock_guard lock(mutex_);
  for (const auto& install : installs_) {
    if (install.installId == installId && request.header("Authorization") == "Bearer " + install.token)
      return install;
  }
  return std::nullopt;
}

nlohmann::json FakeControlPlane::entryFor(const Profile& profile, const std::string& machinePublicKey) {
  // An explicit array, like the explicit object below, makes a profile without assets send [] and
  // {} rather than null.
  nlohmann::json assets = nlohmann::json::array();
  nlohmann::json envelope = {{"assets", nlohmann::json::object()}};
  for (const auto& [name, bytes] : profile.assets) {
    // Size and hash describe the plain asset bytes, not the base64 text that goes into the
    // envelope.
    assets.push_back({{"filename", name}, {"sizeBytes", bytes.size()}, {"sha256", sha256Hex(bytes)}});
    envelope["assets"][name] = base64Encode(bytes);
  }
  const std::string keyPEM = publicKeyPEM(signer.publicKey());
  nlohmann::json manifest = {{"profileId", profile.id.string()},
                             {"version", profile.version},
                             {"name", profile.name},
                             {"settings", profile.settings},
                             {"assets", assets},
                             {"mtls", {{"enabled", profile.mtls}}},
                             {"signingKey", {{"id", "k1"}, {"publicKeyPem", keyPEM}}},
                             {"publishedAt", "2026-12-01T09:30:00.125Z"}};
  // Both edits run before signing and sealing, so an altered manifest still carries a matching
  // signature. Changing the envelope alone makes its assets disagree with the hashes in the
  // manifest.
  if (editManifest) editManifest(profile, manifest);
  if (editEnvelope) editEnvelope(profile, envelope);
  // The signature covers the canonical form of the manifest, so a verifier has to canonicalize
  // what it received before checking.
  std::string signature = signer.sign(ManagedBundleCrypto::canonicalize(manifest).value());
  nlohmann::json entry = {{"profileId", profile.id.string()},
                          {"version", profile.version},
                          {"manifest", manifest},
                          {"signatureB64", base64Encode(signature)},
                          {"signingKeyPublicPem", keyPEM},
                          {"sealedPayloadB64", base64Encode(seal(envelope.dump(), machinePublicKey))}};
  // Runs after signing, so changing the manifest here leaves the old signature in place and
  // produces an entry that fails verification.
  if (editEntry) editEntry(profile, entry);
  return entry;
}

Response FakeControlPlane::listProfiles(const std::string& installId, const Request& request) {
  {
    // Counted before any check, so refused requests also show in profileFetches().
    std::lock_guard lock(mutex_);
    ++fetches_;
  }
  if (request.method != "GET") return problem("profiles: method " + request.method);
  if (request.header("Accept")) return problem("profiles: Accept sent");
  if (request.header("Content-Type") || !request.body.empty()) return problem("profiles: a body was sent");
  auto install = authorised(installId, request);
  if (!install) return json(401, {{"error", "unknown install or token"}});
  // The hook runs after authorisation and without the lock. The canned answer is read afterwards,
  // so the hook can still set it.
  if (beforeProfiles) beforeProfiles();
  if (profilesAnswer) return *profilesAnswer;

  nlohmann::json list = nlohmann::json::array();
  for (const auto& profile : profiles) list.push_back(entryFor(profile, install->machinePublicKey));
  return json(200, {{"profiles", list}, {"revoked", revoked}});
}

Response FakeControlPlane::signCertificate(const std::string& installId, const Request& request) {
  if (request.method != "POST") return problem("cert: method " + request.method);
  if (request.header("Content-Type") != "application/json") return problem("cert: Content-Type");
  if (request.header("Accept")) return problem("cert: Accept sent");
  auto install = authorised(installId, request);
  if (!install) return json(401, {{"error", "unknown install or token"}});
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || keysOf(body) != std::set<std::string>{"csrPem", "profileId"} ||
      !body["csrPem"].is_string() || !body["profileId"].is_string())
    return problem("cert: body " + request.body);
  std::string profileId = body["profileId"];
  // Checks the form of the id alone; it is not looked up in the profile list.
  if (lowercased(profileId) != profileId || !UUID::parse(profileId)) return problem("cert: profileId " + profileId);

  // The request: PKCS #10 v1, one CN as UTF8String, no attributes, SHA-256 with RSA 2048 / 65537.
  std::string pem = body["csrPem"];
  // The label must stand at the very start, so leading text or a blank line is refused.
  if (pem.find("-----BEGIN CERTIFICATE REQUEST-----") != 0) return problem("cert: PEM label");
  // The BIO reads from pem without copying it, so pem has to outlive it.
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  Owned<X509_REQ, X509_REQ_free> csr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!csr) return problem("cert: unreadable request");
  // PKCS #10 encodes version 1 as the number 0.
  if (X509_REQ_get_version(csr.get()) != 0) return problem("cert: version");
  if (X509_REQ_get_attr_count(csr.get()) != 0) return problem("cert: attributes");
  if (X509_REQ_get_signature_nid(csr.get()) != NID_sha256WithRSAEncryption) return problem("cert: signature algorithm");
  // A borrowed pointer owned by csr, as is the subject below. Neither is freed here, and both are
  // needed until the leaf is built.
  EVP_PKEY* key = X509_REQ_get0_pubkey(csr.get());
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048)
    return problem("cert: key");
  // Starting from null makes OpenSSL allocate the number, so it is freed here once the comparison
  // is done. BN_free accepts null if the lookup failed.
  BIGNUM* exponent = nullptr;
  EVP_PKEY_get_bn_param(key, "e", &exponent);
  const bool f4 = exponent && BN_get_word(exponent) == 65537;
  BN_free(exponent);
  if (!f4) return problem("cert: exponent");
  // Verifying the request with its own key shows that the sender holds the matching private key.
  if (X509_REQ_verify(csr.get(), key) != 1) return problem("cert: signature does not verify");
  X509_NAME* subject = X509_REQ_get_subject_name(csr.get());
  if (X509_NAME_entry_count(subject) != 1) return problem("cert: subject entries");
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName || ASN1_STRING_type(value) != V_ASN1_UTF8STRING)
    return problem("cert: subject is not one UTF8String common name");
  std::string commonName(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  if (commonName != "halcyte-install-" + installId) return problem("cert: common name " + commonName);

  // Reached after the whole request has passed. A canned answer skips issuing, so nothing is added
  // to the signed requests.
  if (beforeLeaf) beforeLeaf();
  if (certAnswer) return *certAnswer;

  // The leaf, signed by the test CA.
  Owned<BIO, BIO_free_all> caBio(BIO_new_mem_buf(ca_.certificatePEM.data(), int(ca_.certificatePEM.size())));
  Owned<X509, X509_free> caCert(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
  Owned<BIO, BIO_free_all> caKeyBio(BIO_new_mem_buf(ca_.privateKeyPEM.data(), int(ca_.privateKeyPEM.size())));
  Owned<EVP_PKEY, EVP_PKEY_free> caKey(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
  Owned<X509, X509_free> leaf(X509_new());
  // Eight random bytes make 16 hex digits. Forcing the first to 1 turns 9f03… into 1f03…, so the
  // top bit is clear and the hex text matches the certificate's integer digit for digit.
  std::string serial = hexEncode(randomBytes(8));
  serial[0] = '1';  // positive, no leading zero
  BIGNUM* serialNumber = nullptr;
  BN_hex2bn(&serialNumber, serial.c_str());
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(leaf.get()));
  BN_free(serialNumber);
  const double now = currentTimeSeconds();
  // Cut to whole seconds, the resolution of the certificate's own time field.
  const double notAfter = double(std::int64_t(now + certValiditySeconds));
  // X.509 encodes version 3 as the number 2.
  X509_set_version(leaf.get(), 2);
  // Starts a minute in the past, so a verifier whose clock runs slightly behind still accepts the
  // leaf.
  ASN1_TIME_set(X509_getm_notBefore(leaf.get()), time_t(now) - 60);
  ASN1_TIME_set(X509_getm_notAfter(leaf.get()), time_t(notAfter));
  X509_set_subject_name(leaf.get(), subject);
  // The issuer must equal the CA's subject name for the chain to build.
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(caCert.get()));
  X509_set_pubkey(leaf.get(), key);
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature length, or zero on failure.
  if (X509_sign(leaf.get(), caKey.get(), EVP_sha256()) <= 0) return problem("cert: signing failed");
  Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), leaf.get());
  {
    // Recorded once the leaf is signed, so refused requests do not appear in signedRequests().
    std::lock_guard lock(mutex_);
    signed_.push_back({installId, profileId, commonName, serial});
  }
  return json(200, {{"certPem", bioText(out.get())},
                    {"caCertPem", ca_.certificatePEM},
                    {"serialHex", serial},
                    {"notBefore", fractionalDate(now - 60)},
                    {"notAfter", fractionalDate(notAfter)}});
}

}  // namespace halcyte::testing
