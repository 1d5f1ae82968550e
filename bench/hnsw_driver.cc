// Times HnswGraph build and search without the SQL layer, for profiling the
// graph on its own (perf, callgrind) and for comparing two builds of it.
//
// Usage: hnsw_driver BASE DIM [QUERIES K EF [ROUNDS]]
//   BASE, QUERIES: raw little-endian float32 rows of DIM floats each (numpy's
//   tofile); base row i is stored under node id i in a MemoryVectorStore.
// Builds the graph with m 16 and ef_construction 200 and prints to standard
// error the CPU seconds of the build and an FNV-1a digest of the graph's JSON
// form (equal digests: the same graph). With queries, searches each one
// ROUNDS times (default 1) and prints the CPU seconds and queries per CPU
// second to standard error, and one line per query to standard output: the
// ids found, nearest first.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "storage/vecstore.h"
#include "vector/hnsw.h"
#include "vector/hnsw_json.h"

using namespace tolvane;

namespace {

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<std::vector<float>> read_rows(const char* path, size_t dim) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::vector<float>> rows;
  std::vector<float> row(dim);
  while (in.read(reinterpret_cast<char*>(row.data()), std::streamsize(dim * sizeof(float))))
    rows.push_back(row);
  return rows;
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s BASE DIM [QUERIES K EF [ROUNDS]]\n", argv[0]);
    return 2;
  }
  const size_t dim = size_t(std::atoi(argv[2]));
  auto base = read_rows(argv[1], dim);
  if (base.empty() || dim == 0) {
    std::fprintf(stderr, "no rows of %zu floats in %s\n", dim, argv[1]);
    return 2;
  }
  MemoryVectorStore store;
  for (size_t i = 0; i < base.size(); ++i) store.put(i, base[i]);
  base.clear();
  base.shrink_to_fit();

  double t0 = cpu_seconds();
  HnswGraph g = HnswGraph::build(store, 16, 200);
  double build_s = cpu_seconds() - t0;
  std::fprintf(stderr, "build %zu vectors: %.3f s CPU, graph digest %016llx\n", store.size(),
               build_s, static_cast<unsigned long long>(fnv1a(hnsw_to_json(g))));
  if (argc == 3) return 0;

  auto queries = read_rows(argv[3], dim);
  const uint64_t k = uint64_t(std::atoll(argv[4])), ef = uint64_t(std::atoll(argv[5]));
  const int rounds = argc == 7 ? std::max(1, std::atoi(argv[6])) : 1;
  std::vector<std::vector<uint64_t>> found(queries.size());
  g.search(queries[0], store, k, ef);  // takes the view
  t0 = cpu_seconds();
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < queries.size(); ++i) found[i] = g.search(queries[i], store, k, ef);
  double search_s = cpu_seconds() - t0;
  std::fprintf(stderr, "search %zu queries x %d: %.3f s CPU, %.0f queries per CPU second\n",
               queries.size(), rounds, search_s, double(queries.size()) * rounds / search_s);
  std::string out;
  for (const auto& ids : found) {
    for (size_t j = 0; j < ids.size(); ++j) {
      if (j) out += ' ';
      out += std::to_string(ids[j]);
    }
    out += '\n';
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
