#include "SandboxEngine/bridges/line_framer.h"

namespace halcyte {

bool LineFramer::append(std::string_view bytes, std::vector<std::string>& lines) {
  if (bytes.size() > cap_ - buffer_.size()) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    return false;
  }
  // Only the new bytes can hold a line feed: the held ones had none.
  std::size_t searchFrom = buffer_.size();
  buffer_.append(bytes);
  std::size_t lineStart = 0;
  for (std::size_t feed = buffer_.find('\n', searchFrom); feed != std::string::npos;
       feed = buffer_.find('\n', lineStart)) {
    if (feed > lineStart) lines.emplace_back(buffer_, lineStart, feed - lineStart);
    lineStart = feed + 1;
  }
  buffer_.erase(0, lineStart);
  return true;
}

}  // namespace halcyte
