#pragma once

// Cuts a byte stream into lines at each line feed, holding at most `cap`
// bytes that have not yet been taken out as lines. The line feed is removed;
// a carriage return before it is kept (it is JSON whitespace). Empty lines
// are skipped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte {

class LineFramer {
 public:
  explicit LineFramer(std::size_t cap) : cap_(cap) {}

  // Appends `bytes` and moves every completed, non-empty line to `lines`.
  // Returns false, keeping nothing, when the held bytes would exceed the cap;
  // the check comes before any line is taken out, as a peer that overruns the
  // cap is cut off whatever else the read held.
  bool append(std::string_view bytes, std::vector<std::string>& lines);

  std::size_t bufferedBytes() const { return buffer_.size(); }

 private:
  std::size_t cap_;
  std::string buffer_;
};

}  // namespace halcyte
