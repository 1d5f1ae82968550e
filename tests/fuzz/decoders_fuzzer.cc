// libFuzzer target over every decoder of the binary codec, the field table,
// the topology files, the GIN record with its Roaring bitmaps, the term
// dictionary image, the search index record and the snapshot body (the same
// checks as tests/cpp/decoder_fuzz_test.cc).
// Not built by CMake or CI. Build it by hand with clang against a core
// library built with -fsanitize=address,undefined (or list the sources of
// src/storage/{tvbin,field_table,file,utf8_valid,topology_build,topology_view}.cc,
// src/storage/mmap.cc, src/geo/*.cc, src/vector/*.cc, src/schema/*.cc,
// src/engine/snapshot*.cc, src/text_index/*.cc, src/bm25/*.cc,
// src/search/*.cc and src/util/*.cc), e.g.
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
//     -Isrc -Itests/cpp tests/fuzz/decoders_fuzzer.cc <sources or library>
//     -lzstd -lz -lroaring -licuuc -labsl_hash -labsl_raw_hash_set -labsl_city -labsl_low_level_hash
//     -o decoders_fuzzer
//   ./decoders_fuzzer -max_len=4096
#include <cstdio>
#include <cstdlib>

#include "decoder_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string e = tolvane::fuzzing::exercise_all(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!e.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", e.c_str());
    std::abort();
  }
  return 0;
}
