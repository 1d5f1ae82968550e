/*
 * Decides whether the log beside an image is replayed, started afresh or refused. It compares the
 * log's header generation and its leading bytes with the log record kept in the image's snapshot.
 * plan_log only reads: it returns a LogPlan for the open to act on, or an error that names both
 * generations.
 */
#include "engine/image_log.h"

#include "engine/compaction_files.h"

namespace tolvane::inline engine {

namespace {

// The generation a log that carries none has in the refusal's words.
std::string generation_text(std::optional<uint32_t> word) {
  return word ? "generation " + std::to_string(*word) : "no generation";
}

}  // namespace

Result<LogPlan> plan_log(Env& env, const std::string& dir, const std::string& wal_path,
                         const std::optional<LogCheck>& folded) {
  LogPlan plan;
  // Without a record, the plan keeps its defaults: the log is replayed, and a new log gets
  // generation 1.
  if (!folded) return plan;
  plan.generation = folded->generation;
  if (!env.exists(wal_path)) return plan;
  const std::optional<uint32_t> word = log_header_word(env, wal_path);
  // A missing header word never equals the image's generation, so such a log falls through to the
  // later cases.
  if (word == folded->generation) return plan;
  const std::string image =
      "the image in " + path_join(dir, kSnapshotFileName) + " started generation " +
      std::to_string(folded->generation);
  // When the folded log held no frames, there are no bytes to compare.
  if (folded->folded_size > 0) {
    switch (folded_bytes_in(env, wal_path, *folded)) {
      case FoldedBytes::kExactly:
        plan.start_afresh = true;
        return plan;
      case FoldedBytes::kFollowed:
        return Error::io("cannot open " + dir + ": " + wal_path + " (" + generation_text(word) +
                         ") begins with the " + std::to_string(folded->folded_size) +
                         " bytes of the log its image folded, but other bytes follow them, and " +
                         image + "; nothing was changed");
      case FoldedBytes::kNo:
        break;
    }
  }
  // Generation 0, 1 or none is replayed. For an image of generation 7, a log of generation 1 is
  // replayed and one of 5 is refused.
  if (!word || *word <= 1) return plan;
  return Error::io("cannot open " + dir + ": " + wal_path + " is a log of generation " +
                   std::to_string(*word) + ", but " + image +
                   ": the log belongs to another image or database, and replaying it would "
                   "apply entries this image does not follow from; nothing was changed");
}

}  // namespace tolvane::engine
