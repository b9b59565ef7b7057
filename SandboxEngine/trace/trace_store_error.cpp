#include "SandboxEngine/trace/trace_store_error.h"

namespace halcyte {

TraceStoreError::TraceStoreError(Code code, std::filesystem::path destination, int systemCode, std::string detail)
    : code_(code),
      destination_(std::move(destination)),
      systemCode_(systemCode),
      detail_(std::move(detail)),
      what_(description()) {}

std::string TraceStoreError::description() const {
  std::string name = destination_.filename().string();
  switch (code_) {
    case Code::inMemoryStore:
      return "You don't have permission to save the file \"" + name +
             "\": this session keeps its trace in memory only.";
    case Code::checkpointFailed:
      return "The file \"" + name + "\" couldn't be saved because the trace database couldn't be prepared.";
    case Code::copyFailed:
      return "The file \"" + name + "\" couldn't be saved: " + detail_ + ".";
  }
  return {};
}

}  // namespace halcyte
