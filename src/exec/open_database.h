// Opening a directory database from the statement layer: the core's open,
// given the replayer of logical UPDATE entries, which re-runs their
// selection through the query engine.
#pragma once
#include <memory>
#include <string>

#include "core/core_db.h"
#include "storage/file.h"
#include "util/result.h"

namespace tolvane::inline exec {

// files::open_directory(path, env) with the logical UPDATE replayer.
Result<std::unique_ptr<CoreDB>> open_database(const std::string& path,
                                              std::shared_ptr<Env> env = nullptr);

}  // namespace tolvane::exec
