// libFuzzer target over every decoder that tests/cpp/decoder_exercise.h
// runs (the same checks as tests/cpp/decoder_fuzz_test.cc, which ctest runs
// as a bounded loop with a fixed seed): the binary codec, the field table,
// the topology files, the GIN record with its Roaring bitmaps, the term
// dictionary image, the HNSW graph's JSON form, the search index record, the
// snapshot body, the vector records, the saved GIN and search index images
// and the remote manifest.
// Not built by CMake or CI: libFuzzer needs clang, and the build uses g++.
// Build the layers it reads with clang and the sanitizers, then link it
// against them, each library before the ones it uses, e.g.
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DTOLVANE_SANITIZE=ON
//     -DTOLVANE_BUILD_PYTHON=OFF && cmake --build build/fuzz --target tolvane_engine
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
//     -Isrc -Itests/cpp tests/fuzz/decoders_fuzzer.cc
//     build/fuzz/libtolvane_{engine,search,bm25,text_index,schema,storage,vector,geo,util}.a
//     -lcurl -lzstd -lz -lroaring -licui18n -licuuc -labsl_hash -labsl_raw_hash_set
//     -labsl_city -labsl_low_level_hash -o decoders_fuzzer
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
