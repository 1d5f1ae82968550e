// Which "wal.log" an open replays over the committed image beside it.
//
// Every log carries a generation in its header's word (storage/wal.h): a
// compaction stamps a new one in the log it starts and records it in its
// snapshot, beside the length and CRC-32C of the log it folded
// (engine/image_checks.h). A log the open creates carries the image's
// generation when the image records one, else 1, as every log an open
// created in older versions does; the oldest logs have no header at all.
//
// The open reads "wal.log" against what the image records, in this order:
//
//   the image records no log     replayed whatever it carries: no image,
//                                or an image of an older version, which
//                                cannot tell (a new log carries 1)
//   missing                      nothing to replay; the new log carries the
//                                image's generation
//   carries the image's          replayed: the log the image started (its
//   generation                   generation differs from the folded log's)
//   holds exactly the folded     never replayed: the image holds every
//   bytes (zero bytes reserved   entry of it (a copy taken before the
//   past them aside)             compaction, put back after it). The log is
//                                started afresh, carrying the image's
//                                generation, and standard error says so
//   the folded bytes followed    refused: the image holds the first part,
//   by others                    and no writer appends to a log it folded
//   carries 1, 0 or no header    replayed: a log of a database never
//                                compacted, or of an older version (0: a
//                                header cut short while it was created)
//   any other generation         refused, naming both generations: a log
//                                of another image (an older log of this
//                                database) or of another database
//
// A refusal comes before the open changes anything in the directory's
// image or log: nothing was replayed, cut or created. A log that carries
// no generation is the one thing the rule cannot place: one of another
// database never compacted, or of an older version, is replayed as before.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "engine/image_checks.h"
#include "storage/file.h"
#include "util/result.h"

namespace tolvane::inline engine {

struct LogPlan {
  // The log holds only what the image folded: it is not replayed, and it
  // is cut to nothing before the writer opens it.
  bool start_afresh = false;
  // The generation of a log the open creates (missing, or started afresh).
  uint32_t generation = 1;
};

// The plan for the log at `wal_path` beside the image of `dir`, whose
// snapshot records `folded` (none: no image, or one that records no log).
// An error, naming both generations, when the log belongs to another image
// or database; it reads only.
Result<LogPlan> plan_log(Env& env, const std::string& dir, const std::string& wal_path,
                         const std::optional<LogCheck>& folded);

}  // namespace tolvane::engine
