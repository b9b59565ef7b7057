#pragma once

// A text of the windows' string table, as the house style looks it up.

#include <string_view>

namespace halcyte {

// A translatable text: the English source and the note for translators.
struct SetupText {
  const char* source;
  const char* note;
  bool operator==(const SetupText& other) const {
    return std::string_view(source) == other.source && std::string_view(note) == other.note;
  }
};

}  // namespace halcyte
