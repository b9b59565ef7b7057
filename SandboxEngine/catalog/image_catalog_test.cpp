/*
 * Checks the catalog model without any network or keys: the text that gets signed, the order of
 * post-install steps, the lookup of boot files, strict decoding and the loading of the baseline.
 * Most cases start from sampleCatalog() and change one thing, so its fields and the order of its
 * steps are part of what the expectations rely on. The signed text and the execution order sort
 * the same steps differently, and each has its own test.
 */
#include <gtest/gtest.h>

#include "Platform/core/paths.h"
#include "SandboxEngine/catalog/catalog_test_support.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using testing::sampleCatalog;

// The canonical text is the contract with the publisher's signing tool:
// every line, its order and its encoding are fixed.
TEST(ImageCatalogSigningPayload, BuildsTheCanonicalText) {
  // The sample lists its steps as b, c, a, yet the text has them by uuid; the boot files are
  // ordered by name. Free text is in base64 because the description and the first command contain
  // line breaks, which would otherwise look like further lines. The absent build time still gets
  // an empty line, whereas step b, which has no flag, gets no flag line at all. The text ends
  // without a line break.
  const std::string expected =
      "halcyte-browser-img-catalog-v1\n"
      "signedAt=2025-10-01T00:00:00Z\n"
      "formatVersion=1\n"
      "image.uuid=IMG-1\n"
      "image.version=2025.10\n"
      "image.description.b64=" + base64Encode("Base image \u00e9t\u00e9\nsecond line") + "\n"
      "image.builtAt=\n"
      "image.disk.path=disk/linux-base.img.gz\n"
      "image.disk.sha256=abcdef0123\n"
      "image.disk.compressedBytes=1000\n"
      "image.disk.uncompressedBytes=4000\n"
      "image.disk.compression=gzip\n"
      "boot.initrd.path=boot/initrd.gz\n"
      "boot.initrd.sha256=bb\n"
      "boot.initrd.compressedBytes=30\n"
      "boot.initrd.uncompressedBytes=40\n"
      "boot.initrd.compression=gzip\n"
      "boot.vmlinuz.path=boot/vmlinuz.gz\n"
      "boot.vmlinuz.sha256=aa\n"
      "boot.vmlinuz.compressedBytes=10\n"
      "boot.vmlinuz.uncompressedBytes=20\n"
      "boot.vmlinuz.compression=gzip\n"
      "step.a.seq=1\n"
      "step.a.description.b64=" + base64Encode("Tools \u2713") + "\n"
      "step.a.command.b64=" + base64Encode("echo 'x=y'\napk add jq") + "\n"
      "step.a.halcyteac=true\n"
      "step.b.seq=2\n"
      "step.b.description.b64=" + base64Encode("Fonts") + "\n"
      "step.b.command.b64=" + base64Encode("apk add font-noto") + "\n"
      "step.c.seq=1\n"
      "step.c.description.b64=" + base64Encode("Codecs") + "\n"
      "step.c.command.b64=" + base64Encode("apk add ffmpeg") + "\n"
      "step.c.halcyteac=false";
  EXPECT_EQ(sampleCatalog().signingPayload("2025-10-01T00:00:00Z", testing::kTestMagic), expected);

  // No image means no payload, which is how isSignatureValid comes to refuse a catalog without
  // one.
  ImageCatalog withoutImage = sampleCatalog();
  withoutImage.image.reset();
  EXPECT_FALSE(withoutImage.signingPayload("2025", testing::kTestMagic));
}

// What JSON cannot express in the text (order of arrays and keys, spacing,
// unknown keys, an absent versus an empty boot list) never changes it; a
// step flag that is false versus absent does.
TEST(ImageCatalogSigningPayload, IgnoresRepresentationButNotContent) {
  const char* first = R"({"formatVersion":1,"image":{"uuid":"u","version":"v","description":"d",
    "disk":{"path":"p","sha256":"AB","compressedBytes":1,"uncompressedBytes":2,"compression":"gzip"},
    "boot":[{"name":"x","path":"x","sha256":"1","compressedBytes":1,"uncompressedBytes":1,"compression":"gzip"},
            {"name":"y","path":"y","sha256":"2","compressedBytes":2,"uncompressedBytes":2,"compression":"gzip"}]},
    "postinstall":[{"uuid":"s1","seq":1,"description":"one","command":"c1"},
                   {"uuid":"s2","seq":2,"description":"two","command":"c2","halcyteac":null}]})";
  // Besides the order of arrays and keys, this differs from the first in the case of the disk
  // digest ("ab" for "AB"), in leaving out the flag that is null there, and in a null builtAt that
  // is missing there. None of it may reach the signed text.
  const char* second = R"({ "postinstall" : [ {"command":"c2","description":"two","seq":2,"uuid":"s2"},
      {"uuid":"s1","seq":1,"description":"one","command":"c1","extra":[1,2]} ],
    "unknown": {"nested": true}, "formatVersion": 1,
    "image": {"boot":[{"name":"y","path":"y","sha256":"2","compressedBytes":2,"uncompressedBytes":2,"compression":"gzip"},
                      {"name":"x","path":"x","sha256":"1","compressedBytes":1,"uncompressedBytes":1,"compression":"gzip"}],
      "disk":{"compression":"gzip","uncompressedBytes":2,"compressedBytes":1,"sha256":"ab","path":"p"},
      "description":"d","version":"v","uuid":"u","builtAt":null}})";
  auto a = ImageCatalog::parse(first);
  auto b = ImageCatalog::parse(second);
  // ASSERT ends the test here, since the lines below dereference both results.
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(a->signingPayload("t", "m"), b->signingPayload("t", "m"));

  ImageCatalog noBoot = *a;
  // reset() removes the list, while emplace() below puts an empty one in its place.
  noBoot.image->boot.reset();
  ImageCatalog emptyBoot = *a;
  emptyBoot.image->boot.emplace();
  EXPECT_EQ(noBoot.signingPayload("t", "m"), emptyBoot.signingPayload("t", "m"));

  ImageCatalog flagged = *a;
  // In the parsed document step s1 has no flag. Setting it to false adds the line
  // "step.s1.halcyteac=false", so a signature over the text without that line no longer fits.
  flagged.postinstall[0].halcyteac = false;
  EXPECT_NE(flagged.signingPayload("t", "m"), a->signingPayload("t", "m"));
}

// Execution order is seq then uuid, unlike the signed text's uuid order;
// pending steps match uuids exactly.
TEST(ImageCatalogSteps, OrdersAndFiltersSteps) {
  ImageCatalog catalog = sampleCatalog();  // b/2, c/1, a/1
  // A negative seq is valid and runs before the others.
  catalog.postinstall.push_back({"z", -5, "first", "true", std::nullopt});
  auto ids = [](const std::vector<PostinstallStep>& steps) {
    std::string out;
    for (const auto& step : steps) out += step.uuid;
    return out;
  };
  // z has -5; a and c share 1, so the uuid decides between them; b has 2. Sorting by uuid alone
  // would give "abcz".
  EXPECT_EQ(ids(catalog.sortedSteps()), "zacb");
  EXPECT_EQ(ids(catalog.pendingSteps({})), "zacb");
  // Only c is removed. The repeated and the unknown entry have no effect, and "Z" does not match
  // z.
  EXPECT_EQ(ids(catalog.pendingSteps({"c", "c", "unknown", "Z"})), "zab");
  EXPECT_EQ(ids(catalog.pendingSteps({"a", "b", "c", "z"})), "");
  // Index 2 is step a, flagged true; index 1 is c, flagged false; index 0 is b, without a flag. An
  // absent flag thus acts like false here, although the signed text tells the two apart.
  EXPECT_TRUE(catalog.postinstall[2].appliesToAgentCoding());
  EXPECT_FALSE(catalog.postinstall[1].appliesToAgentCoding());
  EXPECT_FALSE(catalog.postinstall[0].appliesToAgentCoding());
  EXPECT_TRUE(ImageCatalog::embeddedFallback().sortedSteps().empty());
}

// Text order is by code point after canonical composition: a decomposed
// "é" (e + U+0301) composes to U+00E9 and sorts after "f".
TEST(ImageCatalogSteps, ComparesTextsAfterComposition) {
  EXPECT_TRUE(catalogTextLess("Z", "a"));
  // Digits compare as characters, not as numbers: '1' sorts before '9'.
  EXPECT_TRUE(catalogTextLess("10", "9"));
  // Without composition the plain "e" (U+0065) would come before "f" (U+0066), and this would be
  // false.
  EXPECT_TRUE(catalogTextLess("f", "e\u0301"));
  // Neither spelling is less than the other, so a sort treats them as equal.
  EXPECT_FALSE(catalogTextLess("e\u0301", "\u00e9"));
  EXPECT_FALSE(catalogTextLess("\u00e9", "e\u0301"));
}

TEST(RemoteBaseImage, FindsTheFirstBootFileWithTheExactName) {
  RemoteBaseImage image = *sampleCatalog().image;
  // A copy, not a reference, so it stays valid when push_back moves the list's storage.
  auto duplicate = image.boot->front();
  duplicate.path = "second";
  image.boot->push_back(duplicate);
  ASSERT_TRUE(image.bootFile("vmlinuz"));
  // Appended last under an existing name, the duplicate must not win; its path "second" would show
  // if it did.
  EXPECT_EQ(image.bootFile("vmlinuz")->path, "boot/vmlinuz.gz");
  EXPECT_FALSE(image.bootFile("VMLINUZ"));
  image.boot.reset();
  EXPECT_FALSE(image.bootFile("vmlinuz"));
}

// A document with a missing or mistyped required field is no catalog.
TEST(ImageCatalogParse, RefusesMalformedDocuments) {
  // Numbers are not converted: "1" as a string and 1.5 are both refused, and so is
  // 9223372036854775808, which is 2^63 and one more than a signed 64-bit integer can hold.
  // Optional parts must be complete once they appear, as with the image that has no disk and the
  // signature that has no signature text. The byte 0xff never occurs in UTF-8, so the last
  // document is no valid JSON.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"postinstall":[]})",
      R"({"formatVersion":1})",
      R"({"formatVersion":"1","postinstall":[]})",
      R"({"formatVersion":1.5,"postinstall":[]})",
      R"({"formatVersion":9223372036854775808,"postinstall":[]})",
      R"({"formatVersion":1,"postinstall":{}})",
      R"({"formatVersion":1,"postinstall":[{"uuid":"a","seq":1,"description":"d"}]})",
      R"({"formatVersion":1,"postinstall":[{"uuid":"a","seq":1,"description":"d","command":"c","halcyteac":"yes"}]})",
      R"({"formatVersion":1,"postinstall":[],"image":{"uuid":"u","version":"v","description":"d"}})",
      R"({"formatVersion":1,"postinstall":[],"image":"x"})",
      R"({"formatVersion":1,"postinstall":[],"signature":{"signedAt":"t"}})",
      "{\"formatVersion\":1,\"postinstall\":[{\"uuid\":\"\xff\",\"seq\":1,\"description\":\"d\",\"command\":\"c\"}]}",
  };
  for (const char* text : bad) EXPECT_FALSE(ImageCatalog::parse(text)) << text;

  // An explicit null for image or signature counts as absent. A format version of 7 decodes as
  // well, so parse() does not insist on version 1.
  auto minimal = ImageCatalog::parse(R"({"formatVersion":7,"postinstall":[],"image":null,"signature":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->formatVersion, 7);
  EXPECT_FALSE(minimal->image);
  auto roundTrip = ImageCatalog::parse(sampleCatalog().toJSON());
  ASSERT_TRUE(roundTrip);
  EXPECT_EQ(*roundTrip, sampleCatalog());
}

// Any failure to load the baseline gives the embedded fallback; the
// shipped baseline decodes.
TEST(ImageCatalogBaseline, FallsBackOnEveryFailure) {
  testing::TempDir dir;
  // The folder is still empty, so this is the case of a missing file; the next one has a file that
  // does not decode.
  EXPECT_EQ(ImageCatalog::loadBaseline(dir.path(), "browser-img-catalog"), ImageCatalog::embeddedFallback());
  ASSERT_TRUE(writeFileAtomically(dir / "browser-img-catalog.json", "{broken"));
  EXPECT_EQ(ImageCatalog::loadBaseline(dir.path(), "browser-img-catalog"), ImageCatalog::embeddedFallback());
  // A good file in the same place must be used. Without this check, a loader that always returned
  // the fallback would pass the two before it.
  ASSERT_TRUE(writeFileAtomically(dir / "browser-img-catalog.json", sampleCatalog().toJSON()));
  EXPECT_EQ(ImageCatalog::loadBaseline(dir.path(), "browser-img-catalog"), sampleCatalog());

  // Parsed directly and not through loadBaseline(), which would hide a decoding error behind the
  // fallback.
  auto shipped = readFile(testing::sourceDirectory() / "resources" / "browser-img-catalog.json");
  ASSERT_TRUE(shipped);
  EXPECT_TRUE(ImageCatalog::parse(*shipped));
}

}  // namespace
}  // namespace halcyte
