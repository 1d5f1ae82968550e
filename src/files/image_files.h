// The image files of a directory database as files, apart from any
// database object: replacing one file atomically, and reading or mapping
// the nine topology files (storage/topology.h) of a directory.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "core/core_db.h"
#include "storage/file.h"
#include "storage/topology.h"
#include "util/result.h"

namespace tolvane::inline files {

// Replaces `name` in `dir` with `bytes`: written to "<name>.tmp" (created or
// truncated), synced, closed and renamed over the target. The target is the
// old file or the whole new one; a failure returns the failing operation's
// error and leaves the temporary behind (the next call truncates it).
Status write_atomic(Env& env, const std::string& dir, std::string_view name,
                    std::string_view bytes);
// The nine topology files of `dir`, whole. The first six must read (the
// error names the file); "spatial.bin", "edgemeta.bin" and
// "collections.bin" read as empty when they cannot be read.
Result<TopologyBlob> read_topology_sections(Env& env, const std::string& dir);
// Whether an image may lack the section that it recorded: "spatial.bin" (the
// spatial records are derived again from the documents) and
// "collections.bin" (not read). Both opens take such a section as empty.
bool topology_section_may_be_missing(std::string_view name);
// The sections of `dir` as views over read-only maps of the files (a file
// that cannot be mapped is read whole instead): see MappedTopology.
Result<std::unique_ptr<MappedTopology>> map_topology_sections(Env& env, const std::string& dir);

}  // namespace tolvane::files
