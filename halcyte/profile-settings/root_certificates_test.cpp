/*
 * Runs the certificate functions on files and texts built with makeTestCA and makeTestCertificate.
 * A table of inputs goes through loadCertificateAsPEM, and each result is compared with the
 * re-encoded PEM or with a refusal. The other tests cover read errors, strict line handling in
 * pemToDER, the subject fallbacks of caSummary, and an import run with failures among good files.
 * Tests that need files write them into their own TempDir, so they share no state.
 */
#include "halcyte/profile-settings/root_certificates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/core/encoding.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using ::halcyte::testing::certificateDER;
using ::halcyte::testing::makeTestCA;
using ::halcyte::testing::makeTestCertificate;
using ::halcyte::testing::TempDir;

// The untranslated source text of CertError, which matches as long as no translation is installed.
const std::string kInvalid = "Not a valid X.509 certificate";

std::filesystem::path write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the path is handed out. Binary mode keeps DER bytes and CR LF pairs as given.
  std::ofstream(dir / name, std::ios::binary) << bytes;
  return dir / name;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text. Otherwise replacing "\n" with "\r\n" would find
  // its own newline again and never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every file either becomes exactly its certificates, re-encoded, or is refused whole.
TEST(RootCertificates, FilesBecomeTheirCertificatesOrAreRefused) {
  TempDir dir;
  auto ca = makeTestCA("Corp Root CA");
  auto other = makeTestCA("Second Root");
  // Signed by `ca` and so not self-signed: the loader has no issuer key to check its signature
  // with and asks only that its public key decodes.
  auto intermediate = makeTestCertificate({{{"CN", "Corp Issuing CA"}}, "", true}, &ca);
  const std::string der = certificateDER(ca.certificatePEM);
  // Expected texts come from certificatePEMBlock, which the loader also uses for its output, so a
  // row passes whatever line width its input had.
  const std::string block = certificatePEMBlock(der);
  const std::string both = block + certificatePEMBlock(certificateDER(other.certificatePEM));
  std::string damaged = ca.certificatePEM;
  // Switches to 'B' when the middle character is already 'A', so the text differs from the
  // original in every run.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  std::string spaced = ca.certificatePEM;
  // The BEGIN line is 27 characters long, so its newline is at index 27 and a search from 30 finds
  // the end of the first Base64 line. Adding 5 puts the space after the fourth character of the
  // second line.
  spaced.insert(spaced.find('\n', 30) + 5, " ");
  // One '=' too many at the end of the last Base64 line, which strict decoding refuses.
  std::string badPadding = replaceAll(ca.certificatePEM, "\n-----END", "=\n-----END");

  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::string> stored;  // none: refused as no certificate
  };
  // In the last row, 3 bytes and the 27-character marker make the explicit length 30, needed
  // because the leading zero byte would end a C string. Its bytes are not UTF-8, so the marker
  // does not count and the file is tried as DER.
  std::vector<Row> rows = {
      {"PEM", ca.certificatePEM, block},
      {"PEM with CRLF and blank lines around", "\r\n" + replaceAll(ca.certificatePEM, "\n", "\r\n") + "\r\n\r\n", block},
      {"DER", der, block},
      {"two certificates", ca.certificatePEM + "\n" + other.certificatePEM, both},
      {"a certificate another one signed", intermediate.certificatePEM,
       certificatePEMBlock(certificateDER(intermediate.certificatePEM))},
      {"a certificate and its private key", ca.certificatePEM + ca.privateKeyPEM, std::nullopt},
      {"the key before the certificate", ca.privateKeyPEM + ca.certificatePEM, std::nullopt},
      {"a private key alone", ca.privateKeyPEM, std::nullopt},
      {"text after the block", ca.certificatePEM + "trailing words\n", block},
      {"the openssl tools' subject and issuer lines",
       "subject=CN = Corp Root CA\nissuer=CN = Corp Root CA\n\n" + ca.certificatePEM, block},
      {"a bundle with bag attributes",
       "Bag Attributes\n    friendlyName: corp\nsubject=CN = Corp Root CA\n" + ca.certificatePEM +
           "Bag Attributes\n    localKeyID: 01 00 00 00\n" + other.certificatePEM,
       both},
      {"a certificate and its key with bag attributes",
       "Bag Attributes\n    localKeyID: 01\n" + ca.privateKeyPEM + "Bag Attributes\n" + ca.certificatePEM,
       std::nullopt},
      {"an END line outside a block", ca.certificatePEM + "-----END CERTIFICATE-----\n", std::nullopt},
      {"a damaged body", damaged, std::nullopt},
      {"a space inside a Base64 line", spaced, std::nullopt},
      {"malformed Base64 padding", badPadding, std::nullopt},
      {"no END line", ca.certificatePEM.substr(0, ca.certificatePEM.find("-----END")), std::nullopt},
      {"DER with trailing bytes", der + "x", std::nullopt},
      {"truncated DER", der.substr(0, der.size() - 10), std::nullopt},
      {"an empty file", "", std::nullopt},
      {"binary that is no certificate", std::string("\x00\xff\xfe-----BEGIN CERTIFICATE-----", 30), std::nullopt},
  };
  for (const auto& row : rows) {
    // Each row overwrites the same extensionless file, so only the content can decide between PEM
    // and DER.
    auto pem = loadCertificateAsPEM(write(dir, "file", row.bytes));
    if (row.stored) {
      // ASSERT rather than EXPECT, because the next line reads a value that a failed result does
      // not have.
      ASSERT_TRUE(pem) << row.name << ": " << pem.error().description;
      EXPECT_EQ(pem.value(), *row.stored) << row.name;
    } else {
      ASSERT_FALSE(pem) << row.name;
      EXPECT_EQ(pem.error().description, kInvalid) << row.name;
    }
  }
  // The stored PEM has 76-character lines and decodes back to the same certificate.
  EXPECT_EQ(block.substr(block.find('\n') + 1).find('\n'), 76u);
  // Closes the loop: stripping the markers and joining the lines must give back the very bytes
  // that were encoded.
  EXPECT_EQ(pemToDER(block), der);
}

TEST(RootCertificates, UnreadableAndOversizedFilesAreRefusedWithTheirReason) {
  TempDir dir;
  auto gone = loadCertificateAsPEM(dir / "gone.pem");
  ASSERT_FALSE(gone);
  // The read error's own text reaches the user; it is not replaced by the certificate message.
  EXPECT_EQ(gone.error().description, "No such file or directory");
  auto folder = loadCertificateAsPEM(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().description, "Is a directory");
  // 1,048,577 bytes, one more than 1 MiB. The content is no certificate either, so the size
  // message shows that the limit is checked before parsing.
  auto huge = loadCertificateAsPEM(write(dir, "huge.pem", std::string((1u << 20) + 1, 'A')));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().description, "The file is larger than 1 MiB.");
}

TEST(RootCertificates, PemToDERKeepsLinesExactlyAndDecodesStrictly) {
  // CR and LF each end a line, so "\r\n" leaves an empty line between "aGVs" and "bG8=", which is
  // skipped. The marker's label does not matter here.
  EXPECT_EQ(pemToDER("-----BEGIN X-----\naGVs\r\nbG8=\n\n-----END X-----\n"), "hello");
  EXPECT_EQ(pemToDER("aGVs\u2028bG8="), "hello") << "a Unicode line separator splits lines";
  EXPECT_EQ(pemToDER("aGVs \nbG8="), "") << "no trimming: the space breaks the Base64";
  // A failed decode and an empty input both give empty bytes, so a caller cannot tell them apart.
  EXPECT_EQ(pemToDER("not base64!"), "");
  EXPECT_EQ(pemToDER(""), "");
}

TEST(RootCertificates, SummaryNamesTheSubject) {
  // The organisation comes before the common name, which shows that CN is looked up and not just
  // taken as the first entry.
  auto named = makeTestCertificate({{{"O", "Example Org"}, {"CN", "Corp Root"}}, "", true}, nullptr);
  auto noCommonName = makeTestCertificate({{{"O", "Example Org"}, {"OU", "Security"}}, "", true}, nullptr);
  // With no subject entries there is no index to fall back to, which leaves the generic word.
  auto noSubject = makeTestCertificate({{}, "", true}, nullptr);
  auto second = makeTestCA("Second");
  EXPECT_EQ(caSummary(named.certificatePEM), "Corp Root");
  EXPECT_EQ(caSummary(noCommonName.certificatePEM), "Example Org");
  EXPECT_EQ(caSummary(noSubject.certificatePEM), "Certificate");
  EXPECT_EQ(caSummary(named.certificatePEM + second.certificatePEM), "Corp Root") << "a bundle: its first";
  // Valid Base64 for three zero bytes, so the refusal comes from the certificate parser and not
  // from the decoder.
  EXPECT_EQ(caSummary("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "Invalid certificate");
  // The first block is good, but the key block after it makes certificateBlocks refuse the whole
  // text.
  EXPECT_EQ(caSummary(named.certificatePEM + named.privateKeyPEM), "Invalid certificate");
  std::string damaged = second.certificatePEM;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(caSummary(damaged), "Invalid certificate") << "a stored certificate damaged since";
}

// One bad file does not stop the others; the message names the last failure.
TEST(RootCertificates, AnImportRunAddsEveryGoodFile) {
  TempDir dir;
  auto ca = makeTestCA("Corp Root");
  std::vector<CustomRootCA> rootCAs;
  // Five files with the second and fourth failing: three entries are added, and the message of
  // "bad.pem" is overwritten by that of "gone.crt".
  auto error = importRootCertificates({write(dir, "root.pem", ca.certificatePEM), write(dir, "bad.pem", "junk"),
                                       write(dir, "corp.root.der", certificateDER(ca.certificatePEM)),
                                       dir / "gone.crt", write(dir, "root.pem", ca.certificatePEM)},
                                      rootCAs);
  ASSERT_EQ(rootCAs.size(), 3u);
  EXPECT_EQ(rootCAs[0].name, "root");
  // Only the last extension is dropped, so "corp.root.der" keeps its inner dot.
  EXPECT_EQ(rootCAs[1].name, "corp.root");
  EXPECT_EQ(rootCAs[2].name, "root") << "duplicates are not refused";
  // Entries with the same name and PEM still differ by id.
  EXPECT_NE(rootCAs[0].id, rootCAs[2].id);
  // The PEM and the DER file of one certificate are stored as identical text.
  EXPECT_EQ(rootCAs[0].pem, rootCAs[1].pem);
  EXPECT_EQ(error, "gone.crt: No such file or directory");
}

}  // namespace
}  // namespace halcyte
