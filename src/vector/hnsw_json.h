// The JSON form of an HNSW graph, written compact with its five members in
// this order:
//   {"m":16,"m_max0":32,"level_mult":0.36067376022224085,
//    "nodes":{"7":[[9]],"9":[[7],[]]},"entry_point":[9,1]}
// "nodes" maps each node id (decimal, as a string key; ascending when
// written) to its lists, layer 0 first; "entry_point" is [id, level] or null.
//
// The reader accepts that object with members in any order (others skipped,
// "entry_point" absent or null for none, a member given twice refused), or an
// array of exactly the five values in that order. Errors read like the
// other record readers': "missing field `nodes`", "duplicate field `m`",
// "invalid length 3, expected struct HnswGraph with 5 elements",
// "invalid type: string \"x\", expected struct HnswGraph", and so on. A graph
// that reads is then checked by HnswGraph::from_parts, which refuses what
// insertions could not have made ("invalid HNSW graph: ...").
#pragma once
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"
#include "vector/hnsw.h"

namespace tolvane::inline vector {

std::string hnsw_to_json(const HnswGraph& g);
void hnsw_to_json(const HnswGraph& g, std::string& out);

Result<HnswGraph> hnsw_from_json(std::string_view text);
// The same from a value already parsed (a repeated member is the caller's
// parser's business then).
Result<HnswGraph> hnsw_from_json_value(const Json& v);

}  // namespace tolvane::vector
