// Log file, frames, appender and replay reader.
#include "storage/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/crc32.h"
#include "util/coding.h"

namespace tolvane::inline storage {

namespace {

constexpr char kMagicBinary[4] = {'T', 'V', 'W', 'B'};
constexpr char kMagicJson[4] = {'T', 'V', 'W', 'J'};

uint32_t frame_crc(const char len_bytes[4], std::string_view payload) {
  uint32_t c = crc32(len_bytes, 4);
  return crc32(payload.data(), payload.size(), c);
}

// Sequential reads through an 8 KiB buffer over positioned reads.
class BufReader {
 public:
  BufReader(Env& env, const File& f, uint64_t pos) : env_(env), f_(f), pos_(pos) {}
  // Reads up to n bytes into out; returns the count (short only at end of
  // file), or nullopt on a read error.
  std::optional<size_t> read(char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (bpos_ == blen_) {
        if (n - done >= kWalBufferSize) {  // large reads bypass the buffer
          auto r = env_.read_at(f_, out + done, n - done, pos_);
          if (!r.ok()) return std::nullopt;
          pos_ += *r;
          done += *r;
          return done;
        }
        auto r = env_.read_at(f_, buf_, kWalBufferSize, pos_);
        if (!r.ok()) return std::nullopt;
        if (*r == 0) return done;
        pos_ += *r;
        bpos_ = 0;
        blen_ = *r;
      }
      size_t take = std::min(n - done, blen_ - bpos_);
      std::memcpy(out + done, buf_ + bpos_, take);
      bpos_ += take;
      done += take;
    }
    return done;
  }

 private:
  Env& env_;
  const File& f_;
  uint64_t pos_;
  char buf_[kWalBufferSize];
  size_t bpos_ = 0, blen_ = 0;
};

bool rest_is_zero(BufReader& r) {
  char buf[kWalBufferSize];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return false;
    for (size_t i = 0; i < *n; ++i)
      if (buf[i] != 0) return false;
    if (*n < sizeof buf) return true;
  }
}

bool all_zero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// What the frame at `pos` is, read once to recognise a log.
enum class FirstFrame {
  kNone,         // no frame: the file ends within 8 bytes, or reserved space follows
  kEntry,        // a whole frame whose checksum holds and whose entry decodes
  kDamaged,      // a frame head that does not lead to a checksummed frame
  kUndecodable,  // the checksum holds, yet the entry is not one of this format
};

Result<FirstFrame> probe_frame(Env& env, const File& f, uint64_t pos, uint64_t size,
                               bool binary) {
  if (size < pos + 8) return FirstFrame::kNone;
  unsigned char head[8];
  auto got = env.read_at(f, head, 8, pos);
  if (!got.ok()) return file_error("reading", f.path(), got.error());
  if (*got < 8) return FirstFrame::kNone;
  uint32_t crc = load_le32(head), len = load_le32(head + 4);
  if (crc == 0 && len == 0) return FirstFrame::kNone;
  if (len > kWalMaxFrame || len > size - pos - 8) return FirstFrame::kDamaged;
  std::string payload(len, '\0');
  got = env.read_at(f, payload.data(), len, pos + 8);
  if (!got.ok()) return file_error("reading", f.path(), got.error());
  if (*got < len) return FirstFrame::kDamaged;
  if (frame_crc(reinterpret_cast<const char*>(head + 4), payload) != crc) {
    return FirstFrame::kDamaged;
  }
  auto entry = decode_entry(payload, binary);
  if (!entry.ok()) return FirstFrame::kUndecodable;
  // An entry of a kind this version does not know may come from a newer
  // one, unless it is a known entry of the other format (a JSON object's
  // "{" reads as an unknown binary opcode).
  if (std::holds_alternative<wal::Unknown>(*entry)) {
    auto other = decode_entry(payload, !binary);
    if (other.ok() && !std::holds_alternative<wal::Unknown>(*other)) {
      return FirstFrame::kUndecodable;
    }
  }
  return FirstFrame::kEntry;
}

// A log whose creation was cut short: at most the reserved space long, and
// nothing but the start of the magic ("TVW" or less) followed by zero bytes.
Result<bool> torn_at_creation(Env& env, const File& f, const char* head, size_t n, uint64_t size) {
  if (size > kWalReserveStep) return false;
  size_t k = 0;
  while (k < n && k < 3 && head[k] == kMagicBinary[k]) ++k;
  if (!all_zero(head + k, n - k)) return false;
  BufReader r(env, f, n);
  return rest_is_zero(r);
}

Error not_a_log(const std::string& path, std::string_view why) {
  return Error::io(path + ": not a write-ahead log of this system (" + std::string(why) +
                   "); nothing was changed");
}

}  // namespace

Result<bool> wal_detect_format(Env& env, const std::string& path) {
  auto f = env.open(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  char head[4];
  auto n = env.read_at(*f, head, 4, 0);
  if (!n.ok()) return file_error("reading", path, n.error());
  return *n == 4 && std::memcmp(head, kMagicBinary, 4) == 0;
}

std::string wal_cut_path(const std::string& path) { return path + ".cut"; }

std::string wal_frame(std::string_view payload) {
  std::string out(8, '\0');
  store_le32(out.data() + 4, uint32_t(payload.size()));
  store_le32(out.data(), frame_crc(out.data() + 4, payload));
  out.append(payload);
  return out;
}

// ---- WalWriter ----

Result<std::unique_ptr<WalWriter>> WalWriter::open_with_format(std::shared_ptr<Env> env,
                                                               const std::string& path,
                                                               bool binary, uint32_t generation) {
  uint64_t len = 0;
  bool exists = env->exists(path);
  if (exists) {
    auto sz = env->file_size(path);
    if (!sz.ok()) return sz.error();
    len = *sz;
  }
  if (len >= kWalHeaderSize) {
    auto fmt = wal_detect_format(*env, path);
    if (!fmt.ok()) return fmt.error();
    auto f = env->open(path, O_WRONLY | O_NOFOLLOW);
    if (!f.ok()) return f.error();
    auto real = env->size(*f);
    if (!real.ok()) return file_error("reading the size of", path, real.error());
    return std::unique_ptr<WalWriter>(new WalWriter(env, std::move(*f), *fmt, *real));
  }
  auto f = env->open(path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  std::unique_ptr<WalWriter> w(new WalWriter(env, std::move(*f), binary, 0));
  if (len > 0) {
    // A torn header: nothing behind it can be read; start the log afresh.
    if (auto st = env->truncate(w->file_, 0); !st.ok()) {
      return file_error("truncating", path, st.error());
    }
  }
  char header[kWalHeaderSize];
  std::memcpy(header, binary ? kMagicBinary : kMagicJson, 4);
  store_le32(header + 4, generation);
  w->buf_.assign(header, sizeof header);
  if (auto st = w->flush(); !st.ok()) return file_error("writing", path, st.error());
  return w;
}

WalWriter::WalWriter(std::shared_ptr<Env> env, File f, bool binary, uint64_t end)
    : env_(std::move(env)), file_(std::move(f)), binary_(binary), file_end_(end),
      alloc_end_(end), synced_end_(end), owner_pid_(::getpid()) {}

WalWriter::~WalWriter() {
  // A process forked from the owner holds a copy of this writer, with the
  // end of the log as it was at the fork: writing out or truncating from
  // there would destroy what the owner wrote since.
  if (::getpid() != owner_pid_) return;
  if (!buf_.empty() && !poisoned_) (void)flush();
  if (alloc_end_ > file_end_ && !poisoned_) (void)env_->truncate(file_, file_end_);
}

Status WalWriter::write_out(std::string_view bytes) {
  uint64_t need = file_end_ + bytes.size();
  if (need > alloc_end_) {
    uint64_t target = (need + kWalReserveStep - 1) / kWalReserveStep * kWalReserveStep;
    TV_TRY(env_->allocate(file_, alloc_end_, target - alloc_end_));
    alloc_end_ = target;
  }
  auto st = env_->write_at(file_, bytes.data(), bytes.size(), file_end_);
  if (!st.ok()) return st;
  file_end_ += bytes.size();
  return {};
}

Result<std::string> WalWriter::encode_frame(const WalEntry& e) const {
  std::string frame;
  TV_TRY(encode_frame_to(e, frame));
  return frame;
}

Status WalWriter::encode_frame_to(const WalEntry& e, std::string& out) const {
  return frame_to(out, [&](EntryWriter& w) { return write_entry(w, e); });
}

Status WalWriter::seal_frame(std::string& out, size_t start) const {
  const size_t n = out.size() - start - 8;
  if (n > kWalMaxFrame) {
    out.resize(start);
    return Error::io("log entry too large: " + std::to_string(n) + " bytes (limit " +
                     std::to_string(kWalMaxFrame) + ")");
  }
  char* frame = out.data() + start;
  store_le32(frame + 4, uint32_t(n));
  store_le32(frame, frame_crc(frame + 4, std::string_view(out).substr(start + 8)));
  return {};
}

Status WalWriter::buffer_frame(std::string_view frame, size_t limit) {
  if (buf_.size() + frame.size() > limit && !buf_.empty()) TV_TRY(flush());
  if (frame.size() >= limit) {
    // Larger than the buffer: straight to the file.
    auto st = write_out(frame);
    if (!st.ok()) {
      poisoned_ = true;
      return st;
    }
    return {};
  }
  buf_.append(frame);
  return {};
}

Status WalWriter::append(const WalEntry& e) {
  auto frame = encode_frame(e);
  if (!frame.ok()) return frame.error();
  return append_frame(*frame);
}

Status WalWriter::append_frame(std::string_view frame) {
  if (poisoned_) return Error::io("log is unusable after a failed write");
  uint64_t mark = end();
  Status st = buffer_frame(frame);
  if (st.ok()) st = flush();
  if (!st.ok()) (void)rollback_to(mark);
  return st;
}

Status WalWriter::append_frame_held(std::string_view frame) {
  if (poisoned_) return Error::io("log is unusable after a failed write");
  return buffer_frame(frame, kWalHoldSize);
}

Status WalWriter::append_batch(const std::vector<WalEntry>& entries) {
  if (poisoned_) return Error::io("log is unusable after a failed write");
  uint64_t mark = end();
  Status st;
  for (const auto& e : entries) {
    auto frame = encode_frame(e);
    if (!frame.ok()) {
      st = frame.error();
      break;
    }
    st = buffer_frame(*frame);
    if (!st.ok()) break;
  }
  if (st.ok()) st = flush();
  if (!st.ok()) (void)rollback_to(mark);
  return st;
}

Status WalWriter::flush() {
  if (buf_.empty()) return {};
  if (poisoned_) return Error::io("log is unusable after a failed write");
  auto st = write_out(buf_);
  if (!st.ok()) {
    // Part of the buffer may have reached the file: only a rollback can tell.
    poisoned_ = true;
    return st;
  }
  buf_.clear();
  return {};
}

Status WalWriter::sync() {
  TV_TRY(flush());
  if (auto st = env_->sync_data(file_); !st.ok()) {
    // The kernel may have dropped the pages it could not write back, and a
    // later sync that succeeds says nothing of them.
    if (!unproven_from_) unproven_from_ = synced_end_;
    return st;
  }
  synced_end_ = file_end_;
  return {};
}

Status WalWriter::rollback_to(uint64_t mark) {
  if (!poisoned_ && mark >= file_end_ && mark <= end()) {
    // Only buffered frames go: the ones before the mark stay buffered.
    buf_.resize(size_t(mark - file_end_));
    if (unproven_from_ && mark <= *unproven_from_) unproven_from_.reset();
    return {};
  }
  buf_.clear();
  auto st = env_->truncate(file_, mark);
  if (!st.ok()) {
    poisoned_ = true;
    return st;
  }
  file_end_ = mark;
  alloc_end_ = mark;
  synced_end_ = std::min(synced_end_, mark);
  poisoned_ = false;
  if (unproven_from_ && mark <= *unproven_from_) unproven_from_.reset();
  return {};
}

// ---- WalReader ----

Result<WalReader> WalReader::open(std::shared_ptr<Env> env, const std::string& path) {
  auto f = env->open(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  auto size = env->size(*f);
  if (!size.ok()) return file_error("reading the size of", path, size.error());
  char head[kWalHeaderSize];
  auto n = env->read_at(*f, head, kWalHeaderSize, 0);
  if (!n.ok()) return file_error("reading", path, n.error());
  const bool binary = *n >= 4 && std::memcmp(head, kMagicBinary, 4) == 0;
  const bool json = *n >= 4 && std::memcmp(head, kMagicJson, 4) == 0;
  if (binary || json) {
    // A frame whose checksum holds but whose entry does not decode in the
    // format the header names: the header is damaged (one bit turns "TVWB"
    // into "TVWJ"), and replay would stop before the first entry.
    auto first = probe_frame(*env, *f, kWalHeaderSize, *size, binary);
    if (!first.ok()) return first.error();
    if (*first == FirstFrame::kUndecodable) {
      return not_a_log(path, binary ? "its header announces binary entries, but its first "
                                      "entry is not one"
                                    : "its header announces JSON entries, but its first "
                                      "entry is not one");
    }
    return WalReader(std::move(env), std::move(*f), binary, kWalHeaderSize, false);
  }
  auto torn = torn_at_creation(*env, *f, head, *n, *size);
  if (!torn.ok()) return torn.error();
  if (*torn) return WalReader(std::move(env), std::move(*f), false, 0, true);
  // No header: JSON entries from the first byte, which must hold one.
  auto first = probe_frame(*env, *f, 0, *size, false);
  if (!first.ok()) return first.error();
  if (*first != FirstFrame::kEntry) {
    return not_a_log(path, "it starts with neither log header, and its first bytes are not a "
                           "log entry");
  }
  return WalReader(std::move(env), std::move(*f), false, 0, false);
}

WalReplayEnd WalReader::replay_all(const std::function<void(WalEntry&&, uint64_t)>& f) {
  WalReplayEnd end;
  auto sz = env_->size(file_);
  end.file_size = sz.ok() ? *sz : 0;
  if (unborn_) {
    // Cut short while it was created: it holds no frame.
    file_.close();
    return end;
  }
  // A header cut short (1 to 7 bytes of a magic) holds no frame.
  end.good_end = std::min<uint64_t>(start_, end.file_size);
  BufReader r(*env_, file_, start_);
  uint64_t pos = start_;
  std::string payload;
  for (;;) {
    unsigned char head[8];
    auto n = r.read(reinterpret_cast<char*>(head), 8);
    if (!n) {
      end.corrupted = true;
      break;
    }
    if (*n < 8) break;  // clean end, possibly after a torn head
    uint32_t crc = load_le32(head), len = load_le32(head + 4);
    if (crc == 0 && len == 0) {
      // No frame has this head: it is the writer's reserved space, the end
      // of the log when only zero bytes follow; damage otherwise.
      end.corrupted = !rest_is_zero(r);
      break;
    }
    if (len > kWalMaxFrame) {
      end.corrupted = true;
      break;
    }
    payload.resize(len);
    auto m = r.read(payload.data(), len);
    if (!m || *m < len) {
      end.corrupted = true;
      break;
    }
    if (frame_crc(reinterpret_cast<const char*>(head + 4), payload) != crc) {
      end.corrupted = true;
      break;
    }
    auto entry = decode_entry(payload, binary_);
    if (!entry.ok()) {
      end.corrupted = true;
      break;
    }
    uint64_t start = pos;
    pos += 8 + uint64_t(len);
    end.good_end = pos;
    if (std::holds_alternative<wal::Unknown>(*entry)) continue;
    f(std::move(*entry), start);
  }
  file_.close();
  return end;
}

WalReplayResult wal_replay_grouped(WalReader& reader,
                                   const std::function<void(WalEntry&&)>& apply) {
  WalReplayResult res;
  std::optional<std::vector<WalEntry>> group;
  uint64_t group_start = 0;
  auto apply_one = [&](WalEntry&& e) {
    if (wal_entry_changes_data(e)) res.data_changed = true;
    if (res.data_changed || wal_entry_changes_schema(e)) res.indexes_changed = true;
    apply(std::move(e));
  };
  WalReplayEnd end = reader.replay_all([&](WalEntry&& e, uint64_t start) {
    if (std::holds_alternative<wal::TxnBegin>(e)) {
      group.emplace();
      group_start = start;
    } else if (std::holds_alternative<wal::TxnEnd>(e)) {
      if (group) {
        std::vector<WalEntry> g = std::move(*group);
        group.reset();
        for (auto& x : g) apply_one(std::move(x));
      }
    } else if (group) {
      group->push_back(std::move(e));
    } else {
      apply_one(std::move(e));
    }
  });
  res.corrupted = end.corrupted;
  res.open_txn = group.has_value();
  uint64_t keep = res.open_txn ? group_start : end.good_end;
  if (keep < end.file_size) res.cut_to = keep;
  return res;
}

namespace {

// Copies [from, size) of the log to "<path>.cut" through "<path>.cut.tmp":
// written, synced, renamed over an older cut file, the directory synced.
Status save_cut(Env& env, const File& log, uint64_t from, uint64_t size) {
  const std::string cut = wal_cut_path(log.path());
  const std::string tmp = cut + ".tmp";
  auto out = env.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!out.ok()) return out.error();
  std::string buf(size_t(std::min<uint64_t>(size - from, kWalReserveStep)), '\0');
  Status st;
  for (uint64_t pos = from; pos < size && st.ok();) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), size - pos));
    auto got = env.read_at(log, buf.data(), want, pos);
    if (!got.ok()) {
      st = file_error("reading", log.path(), got.error());
    } else if (*got == 0) {
      st = file_error("reading", log.path(), Error::io("the file ended early"));
    } else {
      st = env.write_at(*out, buf.data(), *got, pos - from);
      if (!st.ok()) st = file_error("writing", tmp, st.error());
      pos += *got;
    }
  }
  if (st.ok()) {
    st = env.sync_all(*out);
    if (!st.ok()) st = file_error("syncing", tmp, st.error());
  }
  out->close();
  if (st.ok()) st = env.rename(tmp, cut);
  if (!st.ok()) {
    (void)env.remove(tmp);
    return st;
  }
  const size_t slash = cut.rfind('/');
  return env.sync_dir(slash == std::string::npos ? "." : cut.substr(0, slash));
}

}  // namespace

Status wal_cut_back(Env& env, const std::string& path, uint64_t len, bool keep) {
  auto f = env.open(path, O_RDWR | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  if (keep) {
    auto size = env.size(*f);
    if (!size.ok()) return file_error("reading the size of", path, size.error());
    if (*size > len) TV_TRY(save_cut(env, *f, len, *size));
  }
  if (auto st = env.truncate(*f, len); !st.ok()) return file_error("truncating", path, st.error());
  if (auto st = env.sync_data(*f); !st.ok()) return file_error("syncing", path, st.error());
  return {};
}

}  // namespace tolvane::storage
