#pragma once

// A fuzz target's libFuzzer entry points, linked into the corpus replay tests
// under names of their own (halcyte_add_fuzzer renames them per target).

#include <cstddef>
#include <cstdint>

namespace halcyte::testing {

struct FuzzEntryPoint {
  const char* target;  // the corpus folder under testing/corpus/
  int (*testOneInput)(const std::uint8_t* data, std::size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

// Every fuzz target the build defines, in a table the build generates.
extern const FuzzEntryPoint kFuzzEntryPoints[];
extern const std::size_t kFuzzEntryPointCount;

}  // namespace halcyte::testing
