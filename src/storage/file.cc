// The file layer over the POSIX system calls, and its fault-injecting twin.
#include "storage/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tolvane::inline storage {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string sys_error_text(int err) { return std::strerror(err); }

static Error io_err(int err) { return Error::io(sys_error_text(err)); }

// "<op> <path>: <system error>".
static Error io_err_at(std::string_view op, std::string_view path, int err) {
  return file_error(op, path, io_err(err));
}

Error file_error(std::string_view op, std::string_view path, const Error& e) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += e.text;
  return Error{e.kind, std::move(text)};
}

namespace {

// What a file of this mode is, for the refusal of anything but a regular file.
const char* kind_of(mode_t m) {
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISDIR(m)) return "a directory";
  if (S_ISLNK(m)) return "a symbolic link";
  return "a special file";
}

// A regular file, or a directory when one was asked for (O_DIRECTORY).
bool openable(mode_t m, int flags) { return S_ISREG(m) || (S_ISDIR(m) && (flags & O_DIRECTORY)); }

Error not_regular(const std::string& path, mode_t m) {
  return Error::io("opening " + path + ": not a regular file (" + kind_of(m) + ")");
}

}  // namespace

Result<File> Env::open(const std::string& path, int flags, mode_t mode) {
  if (path.find('\0') != std::string::npos) {
    return Error::io("opening " + path.substr(0, path.find('\0')) +
                     "...: the path holds a NUL character");
  }
  // Opening a FIFO or a device can block, or act on the device: anything but
  // a regular file (or an asked-for directory) is refused before the open,
  // and what was opened is checked again, since the name may have changed.
  // O_NONBLOCK keeps a FIFO that appears in between from blocking the open;
  // it is cleared again on what is kept.
  struct stat st;
  const bool nofollow = (flags & O_NOFOLLOW) != 0;
  if ((nofollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0 &&
      !S_ISLNK(st.st_mode) && !openable(st.st_mode, flags)) {
    return not_regular(path, st.st_mode);
  }
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd >= 0) {
      if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return io_err_at("opening", path, err);
      }
      if (!openable(st.st_mode, flags)) {
        ::close(fd);
        return not_regular(path, st.st_mode);
      }
      // Back to blocking I/O, which some file systems honour on regular files.
      if (!(flags & O_NONBLOCK)) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      }
      return File(fd, path);
    }
    if (errno == EINTR) continue;
    return io_err_at("opening", path, errno);
  }
}

Status Env::write_at(File& f, const void* data, size_t len, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    int err = 0;
    ssize_t n = sys_pwrite(f, p, len, offset, err);
    if (n < 0) {
      if (err == EINTR) continue;
      return io_err(err);
    }
    if (n == 0) return io_err(EIO);
    p += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return {};
}

Status Env::append(File& f, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    int err = 0;
    ssize_t n = sys_write(f, p, len, err);
    if (n < 0) {
      if (err == EINTR) continue;
      return io_err(err);
    }
    if (n == 0) return io_err(EIO);
    p += n;
    len -= size_t(n);
  }
  return {};
}

Result<size_t> Env::read_at(const File& f, void* data, size_t len, uint64_t offset) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(f.fd(), p + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_err(errno);
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

bool Env::read_exact_at(const File& f, void* data, size_t len, uint64_t offset) {
  auto r = read_at(f, data, len, offset);
  return r.ok() && *r == len;
}

Status Env::sync_data(File& f) {
  int err = 0;
  if (sys_fdatasync(f, err) != 0) return io_err(err);
  return {};
}

Status Env::sync_all(File& f) {
  int err = 0;
  if (sys_fsync(f, err) != 0) return io_err(err);
  return {};
}

Result<uint64_t> Env::size(const File& f) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return io_err(errno);
  return uint64_t(st.st_size);
}

Status Env::truncate(File& f, uint64_t len) {
  for (;;) {
    if (::ftruncate(f.fd(), off_t(len)) == 0) return {};
    if (errno == EINTR) continue;
    return io_err(errno);
  }
}

Status Env::allocate(File& f, uint64_t offset, uint64_t len) {
  for (;;) {
    if (::fallocate(f.fd(), 0, off_t(offset), off_t(len)) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) break;
    return io_err(errno);
  }
  return truncate(f, offset + len);
}

Status Env::lock_exclusive(File& f) {
  for (;;) {
    if (::flock(f.fd(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    return io_err(errno);
  }
}

Status Env::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return io_err_at("renaming", from + " to " + to, errno);
  }
  return {};
}

Status Env::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return io_err_at("removing", path, errno);
  return {};
}

Status Env::sync_dir(const std::string& dir) {
  auto d = open(dir, O_RDONLY | O_DIRECTORY);
  if (!d.ok()) return d.error();
  auto st = sync_all(*d);
  if (!st.ok()) return file_error("syncing directory", dir, st.error());
  return {};
}

Status Env::create_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::io("creating directory " + dir + ": " + ec.message());
  return {};
}

bool Env::exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<uint64_t> Env::file_size(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return io_err_at("reading the size of", path, errno);
  return uint64_t(st.st_size);
}

Result<std::vector<std::string>> Env::list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return io_err_at("listing", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

ssize_t Env::sys_pwrite(const File& f, const void* data, size_t len, uint64_t off, int& err) {
  ssize_t n = ::pwrite(f.fd(), data, len, off_t(off));
  if (n < 0) err = errno;
  return n;
}

ssize_t Env::sys_write(const File& f, const void* data, size_t len, int& err) {
  ssize_t n = ::write(f.fd(), data, len);
  if (n < 0) err = errno;
  return n;
}

int Env::sys_fdatasync(const File& f, int& err) {
  int r = ::fdatasync(f.fd());
  if (r != 0) err = errno;
  return r;
}

int Env::sys_fsync(const File& f, int& err) {
  int r = ::fsync(f.fd());
  if (r != 0) err = errno;
  return r;
}

std::shared_ptr<Env> make_posix_env() { return std::make_shared<Env>(); }

bool FaultEnv::matches(const File& f) const {
  return match.empty() || f.path().find(match) != std::string::npos;
}

bool FaultEnv::should_fail_write() {
  ++writes;
  if (fail_write_at == 0) return false;
  return writes == fail_write_at || (fail_all_after && writes > fail_write_at);
}

bool FaultEnv::should_fail_sync() {
  ++syncs;
  if (fail_sync_at == 0) return false;
  return syncs == fail_sync_at || (fail_all_after && syncs > fail_sync_at);
}

ssize_t FaultEnv::sys_pwrite(const File& f, const void* data, size_t len, uint64_t off, int& err) {
  if (matches(f)) {
    if (should_fail_write()) {
      err = fail_errno;
      return -1;
    }
    if (max_write_chunk && len > max_write_chunk) len = max_write_chunk;
  }
  return Env::sys_pwrite(f, data, len, off, err);
}

ssize_t FaultEnv::sys_write(const File& f, const void* data, size_t len, int& err) {
  if (matches(f)) {
    if (should_fail_write()) {
      err = fail_errno;
      return -1;
    }
    if (max_write_chunk && len > max_write_chunk) len = max_write_chunk;
  }
  return Env::sys_write(f, data, len, err);
}

int FaultEnv::sys_fdatasync(const File& f, int& err) {
  if (matches(f) && should_fail_sync()) {
    err = fail_errno;
    return -1;
  }
  return Env::sys_fdatasync(f, err);
}

int FaultEnv::sys_fsync(const File& f, int& err) {
  if (matches(f) && should_fail_sync()) {
    err = fail_errno;
    return -1;
  }
  return Env::sys_fsync(f, err);
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace tolvane::storage
