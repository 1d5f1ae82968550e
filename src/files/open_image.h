// The image half of opening a directory database (open_image.cc), shared
// with the open of a remote image where it installs the text indexes.
#pragma once
#include <optional>
#include <string>

#include "core/core_db.h"
#include "engine/image_log.h"
#include "files/snapshot_image.h"
#include "util/result.h"

namespace tolvane::inline files {

// Reads and checks the directory's image and its "wal.log" against it
// (`log`: what the open does with the log, engine/image_log.h), opens the
// edge and payload stores over it, loads it (the declared rebuilds left in
// `load`), cuts the image's files back to it and opens its vector files. A
// refusal (a log of another image or database among them) changes no file
// of the image.
Status open_image(CoreDB& db, ImageLoad& load, LogPlan& log);
// The image of the current state written as topology files and a
// file-backed "snapshot.json", committed as a compaction commits (the
// open's rewrite of an oversized snapshot; it starts no new log, so the
// new snapshot records `folded`, the log record of the one it replaces).
Status rewrite_image_in_files(CoreDB& db, const std::optional<LogCheck>& folded = std::nullopt);
// The open's GIN and search indexes: from "gin.bin" and "search.bin" when
// the replay left what they cover unchanged and each image holds every
// declared index of its kind (only declared ones are taken); otherwise
// that kind's declared indexes are rebuilt. A file that differs from what
// the image recorded of it (`load`) is not read: its indexes are rebuilt,
// and standard error says so.
void load_or_rebuild_text_images(CoreDB& db, bool replay_changed, const ImageLoad& load);
// The GIN and search indexes from image bytes (none: no image): a kind
// whose image reads and holds every declared index of its kind installs
// the declared ones; otherwise that kind's declared indexes are rebuilt.
void install_or_rebuild_text_images(CoreDB& db, const std::string* gin_image,
                                    const std::string* search_image);

}  // namespace tolvane::files
