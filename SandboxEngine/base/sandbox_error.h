/*
 * Holds a failure as a case plus its values, a text and a megabyte count. The constructor is
 * private, so new errors come from the named factories, which fill in just what their case uses.
 * The message is formatted once at construction and stored, which lets what() return a pointer
 * without allocating, while description() formats it afresh on each call.
 */
#pragma once

// The engine's error for preparing, cloning, booting and building VMs and
// their images. description() is shown to the user unchanged.

#include <cstdint>
#include <exception>
#include <string>

namespace halcyte {

class SandboxError : public std::exception {
 public:
  enum class Code {
    corruptMetadata,
    downloadFailed,
    diskCreationFailed,
    cloneFailed,
    vmStartFailed,
    diskFull,
    unsupportedHardware,
    baseImageNotFound,
    networkFilterFailed,
    macPoolExhausted,
  };

  static SandboxError corruptMetadata(std::string text) { return {Code::corruptMetadata, std::move(text)}; }
  static SandboxError downloadFailed(std::string text) { return {Code::downloadFailed, std::move(text)}; }
  static SandboxError diskCreationFailed(std::string text) { return {Code::diskCreationFailed, std::move(text)}; }
  static SandboxError cloneFailed(std::string text) { return {Code::cloneFailed, std::move(text)}; }
  static SandboxError vmStartFailed(std::string text) { return {Code::vmStartFailed, std::move(text)}; }
  // The path goes into text_: diskFull(512, "/data") stores text_ "/data" and availableMB_ 512.
  static SandboxError diskFull(std::uint64_t availableMB, std::string path) {
    return {Code::diskFull, std::move(path), availableMB};
  }
  static SandboxError unsupportedHardware() { return {Code::unsupportedHardware, {}}; }
  static SandboxError baseImageNotFound() { return {Code::baseImageNotFound, {}}; }
  static SandboxError networkFilterFailed() { return {Code::networkFilterFailed, {}}; }
  static SandboxError macPoolExhausted() { return {Code::macPoolExhausted, {}}; }

  Code code() const { return code_; }
  // The case's text value (the path for diskFull).
  const std::string& text() const { return text_; }
  // Stays 0 for each case other than diskFull.
  std::uint64_t availableMB() const { return availableMB_; }

  // The user-facing description.
  std::string description() const;
  const char* what() const noexcept override { return what_.c_str(); }

  // True exactly when `error` is a SandboxError of case networkFilterFailed.
  static bool isNetworkFailure(const std::exception* error);

  // what_ is left out because it follows from the other three.
  bool operator==(const SandboxError& other) const {
    return code_ == other.code_ && text_ == other.text_ && availableMB_ == other.availableMB_;
  }

 private:
  SandboxError(Code code, std::string text, std::uint64_t availableMB = 0)
      : code_(code), text_(std::move(text)), availableMB_(availableMB), what_(description()) {}

  Code code_;
  std::string text_;
  std::uint64_t availableMB_ = 0;
  // Must stay below the other fields: members are initialised in declaration order, and
  // description() reads those three to build this one.
  std::string what_;
};

}  // namespace halcyte
