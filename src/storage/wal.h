// The write-ahead log file "wal.log": its header, checksummed frames, the
// appender and the replay reader.
//
// Layout (little-endian):
//   header, 8 bytes: magic "TVWB" (binary entries) or "TVWJ" (JSON entries),
//                    then u32 generation: which image the log follows
//                    (engine/image_log.h; 1 in a log that follows none, as
//                    in every log older versions created at open).
//                    WalReader does not read it.
//                    A file whose first four bytes are neither magic has no
//                    header: frames start at 0 and carry JSON entries, and
//                    its first frame must be a whole JSON entry; a file
//                    that is neither is not a log and is refused as it is.
//   frame:           u32 crc32(length field bytes ++ payload), u32 length,
//                    payload (one entry, see wal_entry.h). At most 64 MiB.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/file.h"
#include "storage/wal_entry.h"
#include "storage/wal_entry_write.h"

namespace tolvane::inline storage {

inline constexpr uint32_t kWalMaxFrame = 67108864;  // 64 MiB
inline constexpr size_t kWalBufferSize = 8192;
inline constexpr size_t kWalHoldSize = 65536;
inline constexpr size_t kWalHeaderSize = 8;
inline constexpr uint64_t kWalReserveStep = 1 << 20;

// True when the first four bytes are "TVWB"; false for anything else and for
// a file shorter than four bytes; an open or read failure is an error.
Result<bool> wal_detect_format(Env& env, const std::string& path);

// The 8-byte frame head followed by the payload.
std::string wal_frame(std::string_view payload);

// The appender. Frames go through an 8 KiB buffer; append writes it out at
// once, append_batch once at the end; durability (fdatasync) is the caller's.
//
// Frames are written with positioned writes into space reserved ahead in
// 1 MiB steps, so that most appends do not grow the file and an fdatasync
// has only data to flush. The reserved space reads as zero bytes, which the
// reader takes as the end of the log; the writer gives it back when dropped.
// The writer starts at the end of the file: the caller has cut the log back
// to its last good frame first (as the open does after replay).
class WalWriter {
 public:
  // Positioned at the end of the log, creating it with the requested format's
  // header, `generation` in its word, when missing or empty. An existing log
  // keeps its own format and header. A log of 1 to 7 bytes (a header torn
  // while the log was created) is started afresh with the requested header.
  static Result<std::unique_ptr<WalWriter>> open_with_format(std::shared_ptr<Env> env,
                                                             const std::string& path,
                                                             bool binary,
                                                             uint32_t generation = 1);
  // Writes out the buffer and gives back the reserved space, ignoring
  // failures; no fdatasync. In a process other than the one that opened the
  // writer (a forked child), it touches nothing.
  ~WalWriter();

  bool binary() const { return binary_; }
  const std::string& path() const { return file_.path(); }
  // The open log file (it stays this file when its name is taken away).
  const File& file() const { return file_; }

  // Appends to `out` (a batch of frames built in one string) the frame of
  // the one entry that `write` writes with the EntryWriter it is given, in
  // this log's encoding (wal_entry_write.h); `write` returns nothing or a
  // Status. Refuses, leaving `out` as it was, an entry that the log could
  // not replay: an encoding over 64 MiB, or one the writer refuses (a
  // JSON-log vector with a NaN or infinite component).
  template <typename F>
  Status frame_to(std::string& out, F&& write) const {
    const size_t start = out.size();
    out.append(8, '\0');
    EntryWriter w(out, binary_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, EntryWriter&>>) {
      write(w);
    } else if (Status st = write(w); !st.ok()) {
      out.resize(start);
      return st;
    }
    return seal_frame(out, start);
  }
  // The frame of one entry, ready to append, refused likewise.
  Result<std::string> encode_frame(const WalEntry& e) const;
  // The same frame appended to `out`, as frame_to does.
  Status encode_frame_to(const WalEntry& e, std::string& out) const;

  Status append(const WalEntry& e);
  Status append_frame(std::string_view frame);
  // The same, except that the frames may stay in the buffer (up to
  // kWalHoldSize bytes) until a later append, flush or sync writes them out:
  // for the entries of a group that is durable, and replayed, only as a
  // whole. A write failure then surfaces at a later call, and only
  // rollback_to the group's start cleans up after it.
  Status append_frame_held(std::string_view frame);
  Status append_batch(const std::vector<WalEntry>& entries);
  Status flush();  // writes out the buffer
  Status sync();   // flush, then fdatasync

  // Bytes of the log that the operating system has accepted, plus the buffer.
  uint64_t end() const { return file_end_ + buf_.size(); }
  // Whether the log holds bytes (a header this writer wrote included) that
  // no sync() has made durable yet.
  bool unsynced() const { return end() > synced_end_; }
  // After a failed sync: where the bytes begin that were not durable when
  // it failed (the end the last good sync reached). The kernel may have
  // dropped them, and no later sync can tell, so they stay unproven until
  // a rollback_to at or below this point takes them all away. None while
  // no sync has failed.
  std::optional<uint64_t> unproven_from() const { return unproven_from_; }
  // Drops anything past `end` (buffered or written), so that a failed write
  // leaves no partial or unacknowledged frame behind. Best effort. The cut
  // is durable only once a sync() has followed it.
  Status rollback_to(uint64_t end);

 private:
  WalWriter(std::shared_ptr<Env> env, File f, bool binary, uint64_t end);
  Status write_out(std::string_view bytes);
  Status buffer_frame(std::string_view frame, size_t limit = kWalBufferSize);
  // Fills in the head of the frame whose payload follows `start` in `out`,
  // or takes the frame out of `out` when its payload is over the limit.
  Status seal_frame(std::string& out, size_t start) const;

  std::shared_ptr<Env> env_;
  File file_;
  bool binary_;
  uint64_t file_end_;   // end of the frames written
  uint64_t alloc_end_;  // size of the file, reserved space included
  uint64_t synced_end_;  // end of what the last sync made durable (the file found at open counts)
  std::optional<uint64_t> unproven_from_;  // see unproven_from
  std::string buf_;
  bool poisoned_ = false;  // a write failed and no rollback has cleaned up after it
  pid_t owner_pid_;        // the process that opened the writer
};

// Where replay stopped and why.
struct WalReplayEnd {
  bool corrupted = false;  // stopped at a bad frame
  uint64_t good_end = 0;   // end of the last whole, valid frame (or of the header)
  uint64_t file_size = 0;
};

// The replay reader, used once while a directory opens.
class WalReader {
 public:
  // Recognises the log by its first bytes: a "TVWB" or "TVWJ" header, or
  // none and a whole JSON entry at offset 0 (a headerless log), or the start
  // of a magic followed by zero bytes only (a log whose creation was cut
  // short, read as empty). Anything else, and a header whose first entry
  // does not decode in the format it names, is refused with
  // "<path>: not a write-ahead log of this system (...); nothing was changed".
  // Reads only; changes nothing.
  static Result<WalReader> open(std::shared_ptr<Env> env, const std::string& path);

  bool binary() const { return binary_; }

  // Reads every frame in order and hands each decoded entry, with the offset
  // where its frame starts, to f. Unknown entries are skipped. Stops at the
  // end of the log or at the first bad frame; never fails; closes the file.
  WalReplayEnd replay_all(const std::function<void(WalEntry&&, uint64_t)>& f);

 private:
  WalReader(std::shared_ptr<Env> env, File f, bool binary, uint64_t start, bool unborn)
      : env_(std::move(env)), file_(std::move(f)), binary_(binary), start_(start),
        unborn_(unborn) {}
  std::shared_ptr<Env> env_;
  File file_;
  bool binary_;
  uint64_t start_;
  bool unborn_;  // creation cut short: no frame, the whole file is to go
};

// What a grouped replay reports.
struct WalReplayResult {
  bool corrupted = false;      // stopped at a damaged frame
  bool open_txn = false;       // a TxnBegin without its TxnEnd at the end
  bool data_changed = false;   // a Put, Remove, PutVector or Update was applied
  // A data change or a table or index statement was applied: indexes kept
  // from before the replay are to be rebuilt (the decision at open).
  bool indexes_changed = false;
  // Length the log must be cut back to before appending, so that later
  // frames are reachable: the start of an unterminated transaction, else the
  // end of the last good frame. None when the log is whole.
  std::optional<uint64_t> cut_to;
};

// Replays with transaction grouping: entries between TxnBegin and TxnEnd are
// applied together at the TxnEnd; a TxnBegin discards an unterminated group
// before it; entries outside a group are applied at once.
WalReplayResult wal_replay_grouped(WalReader& reader,
                                   const std::function<void(WalEntry&&)>& apply);

// Cuts the log at path back to len bytes and makes that durable. With
// `keep`, the bytes removed are first written to wal_cut_path(path),
// replacing an older file of that name, and synced; when that fails, the log
// is left as it was.
Status wal_cut_back(Env& env, const std::string& path, uint64_t len, bool keep = false);
// Where a cut-back keeps what it removed: "<path>.cut".
std::string wal_cut_path(const std::string& path);

}  // namespace tolvane::storage
