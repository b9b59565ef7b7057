#pragma once

// The failure of a trace database export. description() is shown to the user.

#include <exception>
#include <filesystem>
#include <string>

namespace halcyte {

class TraceStoreError : public std::exception {
 public:
  enum class Code {
    inMemoryStore,     // the session keeps its trace only in memory: there is no file
    checkpointFailed,  // the write-ahead log could not be folded into the file
    copyFailed,        // the copy to the destination failed (it exists, no space, ...)
  };

  TraceStoreError(Code code, std::filesystem::path destination, int systemCode, std::string detail = {});

  Code code() const { return code_; }
  // The errno value of the failure, as for any file error (EACCES for an
  // in-memory store, EEXIST for an existing destination).
  int systemCode() const { return systemCode_; }
  const std::string& detail() const { return detail_; }  // for the log

  std::string description() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Code code_;
  std::filesystem::path destination_;
  int systemCode_;
  std::string detail_;
  std::string what_;
};

}  // namespace halcyte
