/*
 * Decodes catalog documents into ImageCatalog values, writes them back as JSON, derives the text
 * that a signature covers, and orders the post-install steps. Decoding goes through one
 * FieldReader per JSON object, all sharing a single error string, so the first problem ends the
 * walk and becomes the message. parse() records a signature without checking it; signingPayload()
 * gives the text to check it against. Payload and step order both rest on catalogTextLess, so a
 * change there affects signatures as well as execution.
 */
#include "SandboxEngine/catalog/image_catalog.h"


#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

using json = nlohmann::json;

// Reads fields of one JSON object, remembering the first problem. A required
// field must be present with its type; an optional one may also be null.
class FieldReader {
 public:
  // Object and error are held by reference and must outlive the reader. The context starts each
  // message, as in: image.disk: missing "path".
  FieldReader(const json& object, std::string context, std::string& error)
      : object_(object), context_(std::move(context)), error_(error) {}

  bool text(const char* key, std::string& out) {
    const json* value = required(key);
    if (!value) return false;
    if (!value->is_string()) return mistyped(key, "a string");
    out = value->get<std::string>();
    return true;
  }

  bool optionalText(const char* key, std::optional<std::string>& out) {
    const json* value = present(key);
    // Absent and null both succeed and leave `out` as it was.
    if (!value) return ok();
    if (!value->is_string()) return mistyped(key, "a string");
    out = value->get<std::string>();
    return true;
  }

  bool integer(const char* key, std::int64_t& out) {
    const json* value = required(key);
    if (!value) return false;
    // The JSON library stores parsed non-negative integers as unsigned, so they need a range check
    // before the cast: 2^63 is refused here instead of turning negative. Negative numbers take the
    // path below.
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return mistyped(key, "a 64-bit integer");
      out = static_cast<std::int64_t>(value->get<std::uint64_t>());
      return true;
    }
    // A number written with a fraction or exponent, such as 1.0, is stored as floating point and
    // refused, even when its value is whole.
    if (!value->is_number_integer()) return mistyped(key, "an integer");
    out = value->get<std::int64_t>();
    return true;
  }

  bool optionalBoolean(const char* key, std::optional<bool>& out) {
    const json* value = present(key);
    if (!value) return ok();
    if (!value->is_boolean()) return mistyped(key, "a boolean");
    out = value->get<bool>();
    return true;
  }

  // The member `key` if it is present and not null.
  const json* present(const char* key) const {
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  const json* required(const char* key) {
    const json* value = present(key);
    // A null value counts as missing. An error already recorded is kept, since the first one is
    // what gets reported.
    if (!value && error_.empty()) error_ = context_ + ": missing \"" + key + "\"";
    return value;
  }

  // Returns false in every case, so a caller can record the problem and fail in one statement.
  bool mistyped(const char* key, const char* expected) {
    if (error_.empty()) error_ = context_ + ": \"" + key + "\" is not " + expected;
    return false;
  }

  bool ok() const { return true; }
  const std::string& context() const { return context_; }

 private:
  const json& object_;
  std::string context_;
  std::string& error_;
};

bool decodeArtifact(FieldReader& fields, CatalogArtifact& artifact) {
  // The chain stops at the first bad field, so the one reported is the earliest in this order, not
  // in the document.
  return fields.text("path", artifact.path) && fields.text("sha256", artifact.sha256) &&
         fields.integer("compressedBytes", artifact.compressedBytes) &&
         fields.integer("uncompressedBytes", artifact.uncompressedBytes) &&
         fields.text("compression", artifact.compression);
}

bool requireObject(const json& value, const std::string& context, std::string& error) {
  if (value.is_object()) return true;
  if (error.empty()) error = context + " is not an object";
  return false;
}

bool decodeImage(const json& value, RemoteBaseImage& image, std::string& error) {
  if (!requireObject(value, "image", error)) return false;
  FieldReader fields(value, "image", error);
  if (!fields.text("uuid", image.uuid) || !fields.text("version", image.version) ||
      !fields.text("description", image.description) || !fields.optionalText("builtAt", image.builtAt))
    return false;
  const json* disk = fields.required("disk");
  if (!disk || !requireObject(*disk, "image.disk", error)) return false;
  FieldReader diskFields(*disk, "image.disk", error);
  if (!decodeArtifact(diskFields, image.disk)) return false;
  // An absent list stays nullopt while an empty array becomes an empty vector. toJSON() keeps the
  // two apart, but they yield the same signing payload.
  if (const json* boot = fields.present("boot")) {
    if (!boot->is_array()) return fields.mistyped("boot", "an array");
    image.boot.emplace();
    for (std::size_t i = 0; i < boot->size(); ++i) {
      std::string context = "image.boot[" + std::to_string(i) + "]";
      if (!requireObject((*boot)[i], context, error)) return false;
      FieldReader bootFields((*boot)[i], context, error);
      RemoteBaseImage::BootFile file;
      // The name is read first, then the inherited artifact fields through the base class
      // reference.
      if (!bootFields.text("name", file.name) || !decodeArtifact(bootFields, file)) return false;
      image.boot->push_back(std::move(file));
    }
  }
  return true;
}

bool decodeStep(const json& value, std::size_t index, PostinstallStep& step, std::string& error) {
  std::string context = "postinstall[" + std::to_string(index) + "]";
  if (!requireObject(value, context, error)) return false;
  FieldReader fields(value, context, error);
  return fields.text("uuid", step.uuid) && fields.integer("seq", step.seq) &&
         fields.text("description", step.description) && fields.text("command", step.command) &&
         fields.optionalBoolean("halcyteac", step.halcyteac);
}

// `object` lets the caller put in keys that should come first, such as a boot file's name, because
// ordered_json writes keys in the order they were added.
nlohmann::ordered_json encodeArtifact(const CatalogArtifact& artifact, nlohmann::ordered_json object = {}) {
  object["path"] = artifact.path;
  object["sha256"] = artifact.sha256;
  object["compressedBytes"] = artifact.compressedBytes;
  object["uncompressedBytes"] = artifact.uncompressedBytes;
  object["compression"] = artifact.compression;
  return object;
}

std::string lowerCased(std::string text) {
  // tolower is undefined for negative values, which a plain char can hold for bytes from 0x80 up,
  // hence the cast to unsigned char.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Pure ASCII is already in composed form, so the common case skips the Unicode work.
bool catalogTextLess(std::string_view a, std::string_view b) {
  // UTF-8 byte order is code point order.
  if (isASCII(a) && isASCII(b)) return a < b;
  // Malformed text is compared as it stands, since it has no composed form.
  if (!unicode::isValidUTF8(a) || !unicode::isValidUTF8(b)) return a < b;
  // An é written as one code point and as e plus a combining accent compose to the same text, so
  // neither sorts before the other and a stable sort keeps their given order.
  return unicode::composed(a) < unicode::composed(b);
}

const RemoteBaseImage::BootFile* RemoteBaseImage::bootFile(std::string_view name) const {
  if (!boot) return nullptr;
  for (const auto& file : *boot)
    if (file.name == name) return &file;
  return nullptr;
}

Result<ImageCatalog, CatalogDecodeError> ImageCatalog::parse(std::string_view text) {
  // The catalog nests five levels (its images, their boot files); it comes
  // from a server, and its values are copied on a pool worker.
  constexpr int kMaxCatalogNesting = 32;
  json document = parseOutsideJSON(text, kMaxCatalogNesting);
  // A discarded document may be malformed or too deep. The text is scanned again only after a
  // failure, to pick the right message.
  if (document.is_discarded() && jsonNestedDeeperThan(text, kMaxCatalogNesting))
    return fail(CatalogDecodeError{"nested deeper than " + std::to_string(kMaxCatalogNesting) + " levels"});
  if (document.is_discarded()) return fail(CatalogDecodeError{"not valid JSON"});
  std::string error;
  if (!requireObject(document, "catalog", error)) return fail(CatalogDecodeError{error});

  ImageCatalog catalog;
  FieldReader fields(document, "catalog", error);
  if (!fields.integer("formatVersion", catalog.formatVersion)) return fail(CatalogDecodeError{error});
  // A catalog without an image still decodes, but signingPayload() then has nothing to return.
  if (const json* image = fields.present("image")) {
    catalog.image.emplace();
    if (!decodeImage(*image, *catalog.image, error)) return fail(CatalogDecodeError{error});
  }
  // The list must be present even when there are no steps; an empty array will do.
  const json* steps = fields.required("postinstall");
  if (!steps) return fail(CatalogDecodeError{error});
  if (!steps->is_array()) {
    // Called only to record the message; its result is not needed.
    fields.mistyped("postinstall", "an array");
    return fail(CatalogDecodeError{error});
  }
  for (std::size_t i = 0; i < steps->size(); ++i) {
    PostinstallStep step;
    if (!decodeStep((*steps)[i], i, step, error)) return fail(CatalogDecodeError{error});
    catalog.postinstall.push_back(std::move(step));
  }
  // The signature may be left out, but once the object is there both of its texts are required.
  if (const json* signature = fields.present("signature")) {
    if (!requireObject(*signature, "signature", error)) return fail(CatalogDecodeError{error});
    FieldReader signatureFields(*signature, "signature", error);
    Signature decoded;
    if (!signatureFields.text("signedAt", decoded.signedAt) ||
        !signatureFields.text("edSignature", decoded.edSignature))
      return fail(CatalogDecodeError{error});
    catalog.signature = std::move(decoded);
  }
  return catalog;
}

ImageCatalog ImageCatalog::loadBaseline(const std::filesystem::path& directory, std::string_view resource) {
  auto bytes = readFile(directory / (std::string(resource) + ".json"));
  if (!bytes) return embeddedFallback();
  auto catalog = parse(*bytes);
  if (!catalog) return embeddedFallback();
  return std::move(catalog).value();
}

const ImageCatalog& ImageCatalog::embeddedFallback() {
  // Built on first use from the member defaults. Initialization of a function-local static is
  // thread-safe, so concurrent first calls are fine.
  static const ImageCatalog fallback;
  return fallback;
}

std::string ImageCatalog::toJSON() const {
  nlohmann::ordered_json document;
  document["formatVersion"] = formatVersion;
  if (image) {
    nlohmann::ordered_json encoded;
    encoded["uuid"] = image->uuid;
    encoded["version"] = image->version;
    encoded["description"] = image->description;
    // Optional fields are written only when set, so that parsing the output gives them back as
    // absent.
    if (image->builtAt) encoded["builtAt"] = *image->builtAt;
    encoded["disk"] = encodeArtifact(image->disk);
    if (image->boot) {
      encoded["boot"] = nlohmann::ordered_json::array();
      for (const auto& file : *image->boot) {
        nlohmann::ordered_json named;
        named["name"] = file.name;
        encoded["boot"].push_back(encodeArtifact(file, std::move(named)));
      }
    }
    document["image"] = std::move(encoded);
  }
  document["postinstall"] = nlohmann::ordered_json::array();
  for (const auto& step : postinstall) {
    nlohmann::ordered_json encoded;
    encoded["uuid"] = step.uuid;
    encoded["seq"] = step.seq;
    encoded["description"] = step.description;
    encoded["command"] = step.command;
    if (step.halcyteac) encoded["halcyteac"] = *step.halcyteac;
    document["postinstall"].push_back(std::move(encoded));
  }
  if (signature) document["signature"] = {{"signedAt", signature->signedAt}, {"edSignature", signature->edSignature}};
  // dump() throws json::type_error when a string is not valid UTF-8.
  return document.dump();
}

// Signer and verifier must arrive at the same bytes, so any change to the keys, their order or the
// encodings here invalidates signatures already made.
std::optional<std::string> ImageCatalog::signingPayload(std::string_view signedAt, std::string_view magic) const {
  if (!image) return std::nullopt;
  std::vector<std::string> lines;
  auto add = [&lines](std::string key, std::string_view value) {
    key += '=';
    key += value;
    lines.push_back(std::move(key));
  };
  lines.emplace_back(magic);
  add("signedAt", signedAt);
  add("formatVersion", std::to_string(formatVersion));
  add("image.uuid", image->uuid);
  add("image.version", image->version);
  // Free text may hold line breaks, which would look like further lines of the payload; base64
  // keeps each value on one line.
  add("image.description.b64", base64Encode(image->description));
  // An absent build time and an empty one give the same line.
  add("image.builtAt", image->builtAt.value_or(""));
  add("image.disk.path", image->disk.path);
  // Digests are accepted in either letter case, so ABCDEF0123 and abcdef0123 must sign alike.
  add("image.disk.sha256", lowerCased(image->disk.sha256));
  add("image.disk.compressedBytes", std::to_string(image->disk.compressedBytes));
  add("image.disk.uncompressedBytes", std::to_string(image->disk.uncompressedBytes));
  add("image.disk.compression", image->disk.compression);

  std::vector<RemoteBaseImage::BootFile> boot = image->boot.value_or(std::vector<RemoteBaseImage::BootFile>{});
  // Sorting a copy by name makes the payload independent of the order in the document: vmlinuz,
  // initrd is signed as initrd, vmlinuz. Files with equal names keep their catalog order.
  std::stable_sort(boot.begin(), boot.end(), [](const auto& a, const auto& b) { return catalogTextLess(a.name, b.name); });
  for (const auto& file : boot) {
    // For the file initrd the first line could read boot.initrd.path=boot/initrd.gz.
    const std::string prefix = "boot." + file.name + ".";
    add(prefix + "path", file.path);
    add(prefix + "sha256", lowerCased(file.sha256));
    add(prefix + "compressedBytes", std::to_string(file.compressedBytes));
    add(prefix + "uncompressedBytes", std::to_string(file.uncompressedBytes));
    add(prefix + "compression", file.compression);
  }

  std::vector<PostinstallStep> steps = postinstall;
  // Steps are ordered by uuid here, not by execution order; seq is covered by a line of its own.
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return catalogTextLess(a.uuid, b.uuid); });
  for (const auto& step : steps) {
    const std::string prefix = "step." + step.uuid + ".";
    add(prefix + "seq", std::to_string(step.seq));
    add(prefix + "description.b64", base64Encode(step.description));
    add(prefix + "command.b64", base64Encode(step.command));
    // An absent flag adds no line, so unlike the build time it signs differently from an explicit
    // false.
    if (step.halcyteac) add(prefix + "halcyteac", *step.halcyteac ? "true" : "false");
  }

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line break stands between lines only, so the payload has none at its end.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::vector<PostinstallStep> ImageCatalog::sortedSteps() const {
  std::vector<PostinstallStep> steps = postinstall;
  // With uuid and seq of b 2, c 1 and a 1, the result is a, c, b: seq decides first, and uuid
  // separates the two steps that share seq 1.
  std::stable_sort(steps.begin(), steps.end(), [](const PostinstallStep& a, const PostinstallStep& b) {
    if (a.seq != b.seq) return a.seq < b.seq;
    return catalogTextLess(a.uuid, b.uuid);
  });
  return steps;
}

std::vector<PostinstallStep> ImageCatalog::pendingSteps(const std::vector<std::string>& appliedUUIDs) const {
  // The lookup compares bytes, without the composition used for sorting, so a uuid must be
  // recorded exactly as the catalog spells it.
  const std::set<std::string> applied(appliedUUIDs.begin(), appliedUUIDs.end());
  std::vector<PostinstallStep> pending;
  // sortedSteps() returns a fresh vector that lives for the whole loop, so moving steps out of it
  // leaves the catalog untouched.
  for (auto& step : sortedSteps())
    if (!applied.count(step.uuid)) pending.push_back(std::move(step));
  return pending;
}

}  // namespace halcyte
