// The log entries of changes, both ways: the frames a change's entries are
// logged as, written from views of the change (encode_change and its
// siblings for the parts whose text the apply computes), and the change a
// logged entry is read back into (DecodedEntry), which the open's replay
// applies. The byte layouts are storage's (wal_entry.h, wal_entry_write.h).
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/change.h"
#include "storage/wal.h"
#include "util/json.h"

namespace tolvane::inline core {

// The frames of one change's entries in the log's encoding, and where the
// frames of each of its items end within them (an item is what the apply
// applies, or takes back, as one: a slug, an edge, a vector, a batch of
// rows). Without a log writer no frame is written, and each item ends at 0.
struct LogFrames {
  std::string bytes;
  std::vector<size_t> ends;
  // Closes the current item at the end of the frames written so far.
  void end_item() { ends.push_back(bytes.size()); }
};

// The entries of a change whose entries follow from the change alone, one
// item each (a Remove's slugs, an Edges change's writes; the others are one
// item). A refusal (an entry the log could not read back: see
// WalWriter::frame_to) is returned, and `out` is then of no use.
Status encode_change(const change::Remove& c, const WalWriter* w, LogFrames& out);
Status encode_change(const change::Edges& c, const WalWriter* w, LogFrames& out);
Status encode_change(const change::PutVector& c, const WalWriter* w, LogFrames& out);
Status encode_change(const change::CreateTable& c, const WalWriter* w, LogFrames& out);
Status encode_change(const change::DropTable& c, const WalWriter* w, LogFrames& out);
Status encode_change(const change::AlterTable& c, const WalWriter* w, LogFrames& out);
Status encode_change(const change::CreateIndex& c, const WalWriter* w, LogFrames& out);
Status encode_change(const change::DropIndex& c, const WalWriter* w, LogFrames& out);
// A fast UPDATE logged logically: one Update entry, one item.
Status encode_change(const LogicalUpdate& u, const WalWriter* w, LogFrames& out);
// The vectors of an upsert, one item each, after whatever `out` holds.
Status encode_vectors(std::span<const VectorWrite> vectors, const WalWriter* w, LogFrames& out);
// The Put entry of a stored document (its text as stored, reserved members
// included), appended to the frames without closing an item: the upserts
// decide which rows make one.
Status encode_document(std::string_view slug, std::string_view stored, const WalWriter* w,
                       LogFrames& out);

// The entries that open and close the writes of a COMMIT.
enum class GroupMarker : uint8_t { Begin, End };
Status encode_change(GroupMarker m, const WalWriter* w, LogFrames& out);

// A logged entry read back. The change views the texts this record holds
// (the entry's own, and what is parsed from them), so the record is neither
// copied nor moved.
class DecodedEntry {
 public:
  DecodedEntry(WalEntry&& entry, JsonParseScratch& scratch);
  DecodedEntry(const DecodedEntry&) = delete;
  DecodedEntry& operator=(const DecodedEntry&) = delete;

  // What the entry logged: a change; a logical UPDATE, which only the
  // statement layer can run again; or nothing, for a group marker, an entry
  // of a kind this build does not know, and one whose text no longer reads
  // as its change (a document that does not parse, a schema or ALTER TABLE
  // operation that does not read, an index method this build does not know).
  using Logged = std::variant<std::monostate, Change, LogicalUpdate>;
  Logged& logged() { return logged_; }

 private:
  WalEntry entry_;
  std::optional<Json> payload_;
  std::optional<AlterTableOp> op_;
  EdgeWrite edge_;
  Logged logged_;
};

}  // namespace tolvane::core
