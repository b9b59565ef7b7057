/*
 * Checks the builder from two sides: finished blobs are handed to independent readers, and the DER
 * and key derivation helpers are compared with fixed bytes or OpenSSL's own results. The readers
 * are the OpenSSL library, the openssl command and libcurl in a mutual TLS handshake. The tests
 * that build blobs start from a freshly generated certificate and key, converted from PEM to the
 * DER forms build() takes. Passwords and salts are mostly random, so those tests compare behaviour
 * and structure rather than stored blobs.
 */
#include "SandboxEngine/managed/pkcs12_builder.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>

#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "testing/http_test_server.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// A client leaf with its issuing CA, plus the leaf's certificate and key in DER. ca must stay
// declared before leaf, because members are initialized in declaration order and leaf's
// initializer reads it.
struct Identity {
  testing::TestCertificate ca = testing::makeTestCA("Halcyte Test CA");
  testing::TestCertificate leaf = testing::makeTestLeaf("managed-leaf", ca, false);
  std::string certDER;
  std::string keyPKCS8;

  Identity() {
    BIO* bio = BIO_new_mem_buf(leaf.certificatePEM.data(), int(leaf.certificatePEM.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer itself, which is why it is released with
    // OPENSSL_free after the copy.
    int length = i2d_X509(cert, &der);
    certDER.assign(reinterpret_cast<char*>(der), std::size_t(length));
    OPENSSL_free(der);
    X509_free(cert);

    bio = BIO_new_mem_buf(leaf.privateKeyPEM.data(), int(leaf.privateKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Wraps the key in the PKCS #8 PrivateKeyInfo structure that build() expects, whatever form
    // the PEM had.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    // Must be null again: i2d would otherwise write through the pointer freed above.
    der = nullptr;
    length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    keyPKCS8.assign(reinterpret_cast<char*>(der), std::size_t(length));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(key);
  }
};

// The caller's password: 24 random bytes in Base64, 32 ASCII characters.
std::string freshPassword() { return base64Encode(randomBytes(24)); }

// OpenSSL's import gives back the same certificate, paired with the key.
void expectImports(const std::string& blob, const std::string& password, const Identity& identity) {
  // d2i moves this pointer past what it has parsed, so it works on a local copy.
  const auto* data = reinterpret_cast<const unsigned char*>(blob.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &data, long(blob.size()));
  ASSERT_NE(p12, nullptr);
  EXPECT_EQ(PKCS12_verify_mac(p12, password.data(), int(password.size())), 1);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ASSERT_EQ(PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr), 1);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), std::size_t(length)), identity.certDER);
  OPENSSL_free(der);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EVP_PKEY_free(key);
  X509_free(cert);
  // Fresh pointers, so the failing parse cannot touch the objects already freed. If they stay
  // null, the frees below do nothing.
  EVP_PKEY* noKey = nullptr;
  X509* noCert = nullptr;
  EXPECT_EQ(PKCS12_parse(p12, "wrong", &noKey, &noCert, nullptr), 0);
  EVP_PKEY_free(noKey);
  X509_free(noCert);
  PKCS12_free(p12);
}

TEST(PKCS12Builder, BuildsABlobThatOpenSSLImports) {
  Identity identity;
  std::string password = freshPassword();
  auto first = PKCS12Builder::build(identity.certDER, identity.keyPKCS8, password, 2048);
  auto second = PKCS12Builder::build(identity.certDER, identity.keyPKCS8, password, 2048);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);  // fresh identifiers, salts and IV
  expectImports(*first, password, identity);
  expectImports(*second, password, identity);

  // Version 3; 2048 iterations written as 02 02 08 00 in PBKDF2 and macData
  // (the last element of the blob).
  EXPECT_EQ(first->substr(4, 3), std::string("\x02\x01\x03", 3));
  std::string iterations("\x02\x02\x08\x00", 4);
  // macData closes the blob and the iteration count closes macData, so the INTEGER is the very
  // last element.
  EXPECT_EQ(first->substr(first->size() - 4), iterations);
  // find() returns the first occurrence. A position before the tail shows that the count was also
  // written earlier, in the PBKDF2 parameters.
  EXPECT_NE(first->find(iterations), first->size() - 4);
  // The local key id attribute is written twice, byte for byte.
  std::string attributeStart = "\x06\x09" + PKCS12Builder::OID::pkcs9LocalKeyID() + "\x31\x16\x04\x14";
  // The prefix ends in 31 16 04 14: a SET of 22 bytes holding an OCTET STRING of 20, since its own
  // tag and length take 2. The id itself follows directly.
  auto at = first->find(attributeStart);
  ASSERT_NE(at, std::string::npos);
  std::string id = first->substr(at + attributeStart.size(), 20);
  // Searching from at + 1 skips the first copy, so only a second attribute with the same id can
  // match.
  EXPECT_NE(first->find(attributeStart + id, at + 1), std::string::npos);
}

TEST(PKCS12Builder, TheOpenSSLCommandReadsTheBlob) {
  Identity identity;
  testing::TempDir dir;
  std::string password = freshPassword();
  auto blob = PKCS12Builder::build(identity.certDER, identity.keyPKCS8, password, 2048);
  ASSERT_TRUE(blob.ok());
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before the command runs.
  std::ofstream(dir / "id.p12", std::ios::binary) << *blob;
  std::ofstream(dir / "pass") << password;
  std::string command = "openssl pkcs12 -in " + (dir / "id.p12").string() + " -passin file:" +
                        (dir / "pass").string() + " -nodes -out " + (dir / "out.pem").string() + " 2>&1";
  // The -nodes option writes the key unencrypted, so the command asks for no output pass phrase
  // and cannot stall the test.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "out.pem");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line "-----BEGIN CERTIFICATE-----" and its newline take 28 characters, so this is the
  // first 64-character line of the Base64 body.
  EXPECT_NE(out.find(identity.leaf.certificatePEM.substr(28, 64)), std::string::npos);  // a piece of the body
  EXPECT_NE(out.find("PRIVATE KEY"), std::string::npos);
}

// Reports all bytes as consumed, because libcurl aborts a transfer when the callback returns a
// smaller number.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl presents the blob as its client identity to a server that requires one.
TEST(PKCS12Builder, LibcurlPresentsTheBlobAsClientIdentity) {
  Identity identity;
  // Two separate CAs are in play: this one lets the client verify the server, while identity.ca is
  // what the server checks client certificates against.
  testing::TestCertificate serverCA = testing::makeTestCA("Server CA");
  testing::HTTPTestServer server(testing::HTTPTestServer::TLSOptions{
      testing::makeTestLeaf("127.0.0.1", serverCA, true), identity.ca.certificatePEM});
  server.serve("/ingest", testing::HTTPTestServer::Response::text(200, "ok"));
  std::string password = freshPassword();
  auto blob = PKCS12Builder::build(identity.certDER, identity.keyPKCS8, password, 2048);
  ASSERT_TRUE(blob.ok());

  // Folds both outcomes into one number: the HTTP status on success, the negated CURLcode on
  // failure. Error codes are positive, so a failed transfer is always below zero.
  auto fetch = [&](bool withIdentity) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, server.url("ingest").c_str());
    curl_blob ca{const_cast<char*>(serverCA.certificatePEM.data()), serverCA.certificatePEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_blob p12{const_cast<char*>(blob->data()), blob->size(), CURL_BLOB_COPY};
    if (withIdentity) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &p12);
      // libcurl takes a client certificate to be PEM unless told otherwise. The password set next
      // unlocks the PKCS #12 blob.
      curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "P12");
      curl_easy_setopt(curl, CURLOPT_KEYPASSWD, password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return code == CURLE_OK ? status : -long(code);
  };
  EXPECT_EQ(fetch(true), 200);
  // Must come before the fetch without an identity, so that the count and requests()[0] belong to
  // the successful one.
  ASSERT_EQ(server.requestCount("/ingest"), 1u);
  EXPECT_EQ(server.requests()[0].clientCommonName, "managed-leaf");
  EXPECT_LT(fetch(false), 0);  // the handshake fails without an identity
}

// The hand-written key derivation equals OpenSSL's, for one block and for
// several (which exercises the block update).
TEST(PKCS12Builder, KeyDerivationEqualsOpenSSL) {
  // A length of 20 needs one block, while 67 needs four: 80 bytes are produced, cut to 67, with
  // three block updates between them. One iteration skips the rehash loop, and the empty password
  // leaves just the two terminating zero bytes.
  for (const auto& [password, length, iterations] :
       {std::tuple{std::string("abc"), 20, 1}, std::tuple{freshPassword(), 20, 2048},
        std::tuple{std::string(""), 20, 3}, std::tuple{freshPassword(), 67, 5}}) {
    auto bmp = PKCS12Builder::bmpPassword(password);
    ASSERT_TRUE(bmp);
    std::string salt = randomBytes(20);
    auto ours = PKCS12Builder::pkcs12KDF(*bmp, salt, iterations, 3, length);
    std::string theirs(std::size_t(length), '\0');
    // This variant takes a password already in BMPString form, terminator included, so both
    // derivations start from identical bytes.
    ASSERT_EQ(PKCS12_key_gen_uni(reinterpret_cast<unsigned char*>(bmp->data()), int(bmp->size()),
                                 reinterpret_cast<unsigned char*>(salt.data()), int(salt.size()), 3, iterations,
                                 length, reinterpret_cast<unsigned char*>(theirs.data()), EVP_sha1()),
              1);
    EXPECT_EQ(ours, theirs) << password << " " << length;
  }
  // 32 characters of two bytes each, plus the two-byte terminator.
  EXPECT_EQ(PKCS12Builder::bmpPassword(freshPassword())->size(), 66u);
  EXPECT_EQ(*PKCS12Builder::bmpPassword(""), std::string(2, '\0'));
  EXPECT_EQ(*PKCS12Builder::bmpPassword("\u00e9"), std::string("\x00\xe9\x00\x00", 4));
  EXPECT_FALSE(PKCS12Builder::bmpPassword("\U0001F600"));
  // A lone FF is never valid UTF-8, so this reaches the malformed branch rather than the range
  // check.
  EXPECT_FALSE(PKCS12Builder::bmpPassword("\xff"));
}

TEST(PKCS12Builder, WritesDERLengthsAndIntegers) {
  struct Case {
    std::size_t length;
    std::string octets;
  };
  // The lengths sit on both sides of each change of form. Expected strings that contain a zero
  // byte carry an explicit size, as a plain literal would end there.
  for (const auto& [length, octets] : std::vector<Case>{{0, std::string(1, '\0')},
                                                        {127, "\x7f"},
                                                        {128, "\x81\x80"},
                                                        {255, "\x81\xff"},
                                                        {256, std::string("\x82\x01\x00", 3)},
                                                        {65535, "\x82\xff\xff"},
                                                        {65536, std::string("\x83\x01\x00\x00", 4)},
                                                        {16777215, "\x83\xff\xff\xff"}}) {
    EXPECT_EQ(PKCS12Builder::derLength(length), octets) << length;
  }
  EXPECT_FALSE(PKCS12Builder::derLength(16777216));
  EXPECT_EQ(PKCS12Builder::integerContent(0), std::string(1, '\0'));
  EXPECT_EQ(PKCS12Builder::integerContent(3), "\x03");
  EXPECT_EQ(PKCS12Builder::integerContent(2048), std::string("\x08\x00", 2));
  EXPECT_EQ(PKCS12Builder::integerContent(128), std::string("\x00\x80", 2));
  EXPECT_EQ(PKCS12Builder::integerContent(4294967295u), std::string("\x00\xff\xff\xff\xff", 5));
  // The first two arcs give 2 * 40 + 16 = 96 (60), and 840 splits into 6 and 72, written 86 48.
  EXPECT_EQ(PKCS12Builder::OID::aes256CBC(), "\x60\x86\x48\x01\x65\x03\x04\x01\x2a");
}

// Preconditions broken and primitives refusing give an error, not a blob.
TEST(PKCS12Builder, FailsInsteadOfWritingAHalfBuiltBlob) {
  Identity identity;
  EXPECT_FALSE(PKCS12Builder::build(identity.certDER, identity.keyPKCS8, "pw", 0).ok());
  EXPECT_FALSE(PKCS12Builder::build(identity.certDER, identity.keyPKCS8, "\U0001F600", 1).ok());
  // The certificate is not parsed, so filler bytes will do. One byte over the limit makes its
  // OCTET STRING fail while the certificate bag is being assembled.
  EXPECT_FALSE(PKCS12Builder::build(std::string(16777216, 'x'), identity.keyPKCS8, "pw", 1).ok());
  EXPECT_FALSE(PKCS12Builder::build(identity.certDER, identity.keyPKCS8, "pw", 4294967295u).ok());  // PBKDF2 refuses
}

}  // namespace
}  // namespace halcyte
