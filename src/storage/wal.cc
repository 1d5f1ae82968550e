// Log file, frames, appender and replay reader.
#include "storage/wal.h"

#include <fcntl.h>

#include <cstring>

#include "util/crc32.h"

namespace tolvane::inline storage {

namespace {

constexpr char kMagicBinary[4] = {'T', 'V', 'W', 'B'};
constexpr char kMagicJson[4] = {'T', 'V', 'W', 'J'};

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(char* p, uint32_t v) {
  p[0] = char(v);
  p[1] = char(v >> 8);
  p[2] = char(v >> 16);
  p[3] = char(v >> 24);
}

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

}  // namespace

Result<bool> wal_detect_format(Env& env, const std::string& path) {
  auto f = env.open(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  char head[4];
  auto n = env.read_at(*f, head, 4, 0);
  if (!n.ok()) return n.error();
  return *n == 4 && std::memcmp(head, kMagicBinary, 4) == 0;
}

std::string wal_frame(std::string_view payload) {
  std::string out(8, '\0');
  put_le32(out.data() + 4, uint32_t(payload.size()));
  put_le32(out.data(), frame_crc(out.data() + 4, payload));
  out.append(payload);
  return out;
}

// ---- WalWriter ----

Result<std::unique_ptr<WalWriter>> WalWriter::open_with_format(std::shared_ptr<Env> env,
                                                               const std::string& path,
                                                               bool binary) {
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
    if (!real.ok()) return real.error();
    return std::unique_ptr<WalWriter>(new WalWriter(env, std::move(*f), *fmt, *real));
  }
  auto f = env->open(path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  std::unique_ptr<WalWriter> w(new WalWriter(env, std::move(*f), binary, 0));
  if (len > 0) {
    // A torn header: nothing behind it can be read; start the log afresh.
    TV_TRY(env->truncate(w->file_, 0));
  }
  char header[kWalHeaderSize];
  std::memcpy(header, binary ? kMagicBinary : kMagicJson, 4);
  put_le32(header + 4, 1);
  w->buf_.assign(header, sizeof header);
  TV_TRY(w->flush());
  return w;
}

WalWriter::~WalWriter() {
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
  std::string frame(8, '\0');
  if (binary_) {
    binary_encode_to(e, frame);
  } else {
    auto p = json_encode_entry(e);
    if (!p.ok()) return p.error();
    frame.append(*p);
  }
  size_t n = frame.size() - 8;
  if (n > kWalMaxFrame)
    return Error::io("log entry too large: " + std::to_string(n) + " bytes (limit " +
                     std::to_string(kWalMaxFrame) + ")");
  put_le32(frame.data() + 4, uint32_t(n));
  put_le32(frame.data(), frame_crc(frame.data() + 4, std::string_view(frame).substr(8)));
  return frame;
}

Status WalWriter::buffer_frame(std::string_view frame) {
  if (buf_.size() + frame.size() > kWalBufferSize && !buf_.empty()) TV_TRY(flush());
  if (frame.size() >= kWalBufferSize) {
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
  return env_->sync_data(file_);
}

Status WalWriter::rollback_to(uint64_t mark) {
  buf_.clear();
  auto st = env_->truncate(file_, mark);
  if (!st.ok()) {
    poisoned_ = true;
    return st;
  }
  file_end_ = mark;
  alloc_end_ = mark;
  poisoned_ = false;
  return {};
}

// ---- WalReader ----

Result<WalReader> WalReader::open(std::shared_ptr<Env> env, const std::string& path) {
  auto fmt = wal_detect_format(*env, path);
  if (!fmt.ok()) return fmt.error();
  auto f = env->open(path, O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  char head[4];
  auto n = env->read_at(*f, head, 4, 0);
  if (!n.ok()) return n.error();
  bool headed = *n == 4 && (std::memcmp(head, kMagicBinary, 4) == 0 ||
                            std::memcmp(head, kMagicJson, 4) == 0);
  return WalReader(std::move(env), std::move(*f), *fmt, headed ? kWalHeaderSize : 0);
}

WalReplayEnd WalReader::replay_all(const std::function<void(WalEntry&&, uint64_t)>& f) {
  WalReplayEnd end;
  auto sz = env_->size(file_);
  end.file_size = sz.ok() ? *sz : 0;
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
    uint32_t crc = le32(head), len = le32(head + 4);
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

Status wal_cut_back(Env& env, const std::string& path, uint64_t len) {
  auto f = env.open(path, O_WRONLY | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  TV_TRY(env.truncate(*f, len));
  return env.sync_data(*f);
}

}  // namespace tolvane::storage
