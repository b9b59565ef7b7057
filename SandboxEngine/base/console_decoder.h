#pragma once

// Turns the console's byte stream into UTF-8 text chunk by chunk. An
// incomplete multi-byte sequence at the end of a read is carried over to the
// next one (a prompt or marker split across reads is never lost); bytes that
// can never form valid UTF-8 become U+FFFD.

#include <string>
#include <string_view>

namespace halcyte {

class ConsoleDecoder {
 public:
  // The text of `bytes`, joined with what the previous call carried over.
  std::string decode(std::string_view bytes);

  // Bytes held back waiting for the rest of a character.
  std::size_t carriedBytes() const { return carry_.size(); }

 private:
  std::string carry_;
};

// Number of characters (code points) in valid UTF-8 text.
std::size_t utf8Length(std::string_view text);

// The byte offset at which the last `count` characters of `text` begin.
std::size_t utf8OffsetOfLast(std::string_view text, std::size_t count);

}  // namespace halcyte
