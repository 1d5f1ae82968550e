// The file layer over the POSIX system calls.
#include "storage/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "storage/fork_closed.h"

namespace tolvane::inline storage {

File& File::operator=(File&& o) noexcept {
  // The self-check keeps a move into itself from closing its own descriptor.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    not_forked_ = o.not_forked_;
    // Setting the source to -1 makes its later close do nothing, since close acts only when fd_ >=
    // 0.
    o.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    // A descriptor from open_not_forked went through close_in_children when it was opened, so it
    // is closed through close_marked rather than a plain close.
    if (not_forked_) {
      close_marked(fd_);
    } else {
      ::close(fd_);
    }
    fd_ = -1;
  }
}

std::string sys_error_text(int err) { return std::strerror(err); }

static Error io_err(int err) { return Error::io(sys_error_text(err)); }

// Whether the file writes around the page cache (O_DIRECT is set).
static bool writes_direct(const File& f) {
  const int fl = ::fcntl(f.fd(), F_GETFL);
  return fl >= 0 && (fl & O_DIRECT) != 0;
}

// "<op> <path>: <system error>".
static Error io_err_at(std::string_view op, std::string_view path, int err) {
  return file_error(op, path, io_err(err));
}

// With op "writing", path "d/x.tmp" and e.text "No space left on device", the result is "writing
// d/x.tmp: No space left on device", with e's kind kept.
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
  // The symbolic-link case can only come from lstat or a no-follow stat, because a stat that
  // follows links never reports a link.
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
  return open_checked(nullptr, path, path, flags, mode);
}

Result<File> Env::open_at(const File& dir, std::string_view name, int flags, mode_t mode) {
  const std::string shown = path_join(dir.path(), name);
  // Refusing an empty name, any name with a slash, "." and ".." limits the open to an entry
  // directly inside dir; the O_NOFOLLOW added below also refuses a final symbolic link.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return Error::io("opening " + shown + ": not the name of a file in the directory");
  }
  return open_checked(&dir, std::string(name), shown, flags | O_NOFOLLOW, mode);
}

Result<File> Env::open_not_forked(const std::string& path, int flags, mode_t mode) {
  // The hold spans both the open and the close_in_children call; not_forked_ then routes the later
  // close through close_marked.
  ForkHold hold;
  auto f = open(path, flags, mode);
  if (f.ok()) {
    hold.close_in_children(f->fd());
    f->not_forked_ = true;
  }
  return f;
}

Result<File> Env::open_checked(const File* dir, const std::string& path, const std::string& shown,
                               int flags, mode_t mode) {
  // A NUL would cut the C string short and open a different path, so the message shows the path
  // only up to the NUL.
  if (path.find('\0') != std::string::npos) {
    return Error::io("opening " + shown.substr(0, shown.find('\0')) +
                     "...: the path holds a NUL character");
  }
  // Opening a FIFO or a device can block, or act on the device: anything but
  // a regular file (or an asked-for directory) is refused before the open,
  // and what was opened is checked again, since the name may have changed.
  // O_NONBLOCK keeps a FIFO that appears in between from blocking the open;
  // it is cleared again on what is kept.
  struct stat st;
  const bool nofollow = (flags & O_NOFOLLOW) != 0;
  // When this stat fails, as for a file about to be made with O_CREAT, the open goes ahead under
  // its own checks; a symbolic link seen without following is left for O_NOFOLLOW to refuse in the
  // open.
  if (::fstatat(dir ? dir->fd() : AT_FDCWD, path.c_str(), &st,
                nofollow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
      !S_ISLNK(st.st_mode) && !openable(st.st_mode, flags)) {
    return not_regular(shown, st.st_mode);
  }
  for (;;) {
    int err = 0;
    // O_CLOEXEC is always added, so the descriptor is not inherited across exec.
    int fd = sys_open(dir, path, shown, flags | O_CLOEXEC | O_NONBLOCK, mode, err);
    if (fd >= 0) {
      if (::fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        return io_err_at("opening", shown, err);
      }
      // Checking the opened descriptor again catches a name that was swapped for a FIFO or a
      // device between the stat and the open.
      if (!openable(st.st_mode, flags)) {
        ::close(fd);
        return not_regular(shown, st.st_mode);
      }
      // Back to blocking I/O, which some file systems honour on regular files.
      if (!(flags & O_NONBLOCK)) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      }
      return File(fd, shown);
    }
    // An interrupted open is retried; any other error is returned with the shown path.
    if (err == EINTR) continue;
    return io_err_at("opening", shown, err);
  }
}

Status Env::write_at(File& f, const void* data, size_t len, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    int err = 0;
    // pwrite may write less than asked, so the loop advances pointer, length and offset by what
    // was written until nothing is left.
    ssize_t n = sys_pwrite(f, p, len, offset, err);
    if (n < 0) {
      if (err == EINTR) continue;
      // With O_DIRECT set, EINVAL is taken as a refusal of direct I/O: direct writes are turned
      // off and the same chunk is retried through the page cache.
      if (err == EINVAL && writes_direct(f)) {
        end_direct_writes(f);
        continue;
      }
      return io_err(err);
    }
    // A write of zero bytes would make the loop spin forever, so it is reported as EIO.
    if (n == 0) return io_err(EIO);
    p += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return {};
}

bool Env::begin_direct_writes(File& f) {
  struct statx st {};
  // STATX_DIOALIGN asks for the alignment that direct I/O on this file needs for memory buffers
  // and for file offsets.
  if (::statx(f.fd(), "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0) return false;
  // Direct writes are turned on only when kDirectWriteAlign is a multiple of both alignments: a
  // device that needs 512 bytes accepts any multiple of 512, while a zero alignment means direct
  // I/O is unsupported.
  if (!(st.stx_mask & STATX_DIOALIGN) || st.stx_dio_mem_align == 0 ||
      st.stx_dio_offset_align == 0 || kDirectWriteAlign % st.stx_dio_mem_align != 0 ||
      kDirectWriteAlign % st.stx_dio_offset_align != 0) {
    return false;
  }
  const int fl = ::fcntl(f.fd(), F_GETFL);
  return fl >= 0 && ::fcntl(f.fd(), F_SETFL, fl | O_DIRECT) == 0;
}

void Env::end_direct_writes(File& f) {
  const int fl = ::fcntl(f.fd(), F_GETFL);
  if (fl >= 0 && (fl & O_DIRECT)) (void)::fcntl(f.fd(), F_SETFL, fl & ~O_DIRECT);
}

Status Env::append(File& f, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    int err = 0;
    // Unlike write_at, this writes at the current file offset and has no O_DIRECT fallback.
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
    // After a short read, reading goes on until len bytes are in or the end of the file is
    // reached.
    ssize_t n = ::pread(f.fd(), p + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_err(errno);
    }
    // At end of file the loop stops early and returns the count read so far: asking 100 bytes at
    // offset 950 of a 1000-byte file returns 50.
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

bool Env::read_exact_at(const File& f, void* data, size_t len, uint64_t offset) {
  auto r = read_at(f, data, len, offset);
  // False both on an error and on any short read.
  return r.ok() && *r == len;
}

Status Env::sync_data(File& f) {
  int err = 0;
  // fdatasync flushes the data and only the metadata needed to read it back, unlike the fsync of
  // sync_all.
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

Result<FileId> Env::file_id(const File& f) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return io_err(errno);
  // Device and inode number together name the file itself rather than a path to it.
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

Status Env::truncate(File& f, uint64_t len) {
  for (;;) {
    int err = 0;
    if (sys_ftruncate(f, len, err) == 0) return {};
    if (err == EINTR) continue;
    return io_err(err);
  }
}

Status Env::allocate(File& f, uint64_t offset, uint64_t len) {
  for (;;) {
    int err = 0;
    if (sys_fallocate(f, offset, len, err) == 0) return {};
    if (err == EINTR) continue;
    // Only an unsupported operation falls back; any other error is returned.
    if (err == EOPNOTSUPP || err == ENOSYS) break;
    return io_err(err);
  }
  // The fallback sets the file's length to offset + len without reserving blocks for it.
  return truncate(f, offset + len);
}

Status Env::lock_exclusive(File& f) {
  for (;;) {
    // With LOCK_NB, a lock held elsewhere fails at once with an error instead of waiting; only
    // EINTR is retried.
    if (::flock(f.fd(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    return io_err(errno);
  }
}

Status Env::rename(const std::string& from, const std::string& to) {
  int err = 0;
  // The message names both paths, as in "renaming a.tmp to a: ...".
  if (sys_rename(from, to, err) != 0) return io_err_at("renaming", from + " to " + to, err);
  return {};
}

Status Env::remove(const std::string& path) {
  int err = 0;
  if (sys_unlink(path, err) != 0) return io_err_at("removing", path, err);
  return {};
}

Status Env::sync_dir(const std::string& dir) {
  // O_DIRECTORY lets open_checked accept a directory, which it refuses otherwise.
  auto d = open(dir, O_RDONLY | O_DIRECTORY);
  if (!d.ok()) return d.error();
  int err = 0;
  if (sys_sync_dir(*d, err) != 0) return io_err_at("syncing directory", dir, err);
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
  // lstat counts a symbolic link as existing even when its target does not.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<uint64_t> Env::file_size(const std::string& path) {
  struct stat st;
  // lstat reports a symbolic link's own size, not the size of its target.
  if (::lstat(path.c_str(), &st) != 0) return io_err_at("reading the size of", path, errno);
  return uint64_t(st.st_size);
}

Result<std::vector<std::string>> Env::list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return io_err_at("listing", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // readdir also returns "." and ".."; they are dropped, and the other names stay in the
    // directory's own order, unsorted.
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

Result<uint64_t> Env::regular_file_size(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return io_err_at("reading the size of", path, errno);
  // Because of lstat, a symbolic link is refused here as not a regular file.
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  return uint64_t(st.st_size);
}

// "<path>: <text>".
static Error at_path(const std::string& path, std::string_view text) {
  return Error::io(path + ": " + std::string(text));
}

Status Env::create_private_dir(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return at_path(dir, "the path holds a NUL character");
  // Accepting EEXIST lets the call pass on a directory that already exists; such a directory keeps
  // its current mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return at_path(dir, sys_error_text(errno));
  // Created now or before: what is there must be a directory, not a link to one.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return at_path(dir, sys_error_text(errno));
  // lstat is used so that a link to a directory is refused rather than followed.
  if (S_ISLNK(st.st_mode)) return at_path(dir, "a symbolic link");
  if (!S_ISDIR(st.st_mode)) {
    return at_path(dir, std::string("not a directory (") +
                            (S_ISREG(st.st_mode) ? "a regular file" : kind_of(st.st_mode)) + ")");
  }
  return {};
}

Status Env::check_owned_dir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return at_path(dir, sys_error_text(errno));
  // stat follows links, so the owner and mode checked belong to the target; the owner must be the
  // effective user.
  if (st.st_uid != ::geteuid()) {
    return at_path(dir, "owned by user " + std::to_string(st.st_uid) + ", not by this process's user " +
                            std::to_string(::geteuid()));
  }
  if (st.st_mode & S_IWOTH) {
    char mode[8];
    // The permission bits print as four octal digits, e.g. 0777 for a directory any user may
    // write.
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return at_path(dir, std::string("writable by other users (mode ") + mode + ")");
  }
  return {};
}

Status Env::create_private_dirs(const std::string& dir) {
  // An empty path names no directory to make and succeeds.
  if (dir.empty()) return {};
  if (dir.find('\0') != std::string::npos) return at_path(dir, "the path holds a NUL character");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    // A directory that already exists is accepted without any check of its owner or mode.
    if (S_ISDIR(st.st_mode)) return {};
    return at_path(dir, "not a directory");
  }
  // Each prefix ending before a "/" is a parent; create the missing ones in order.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    // A prefix that ends in "/" is skipped, so "a//b" makes "a" only once and a leading "/" is
    // never passed to mkdir.
    if (dir[i - 1] == '/') continue;
    std::string part = dir.substr(0, i);
    // Parents that already exist, whether made earlier or by another process, are passed over.
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return at_path(part, sys_error_text(errno));
  }
  // After the loop, the last check catches a path that names something other than a directory.
  if (::stat(dir.c_str(), &st) != 0) return at_path(dir, sys_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return at_path(dir, "not a directory");
  return {};
}

Result<File> Env::create_temp(const std::string& dir, std::string_view prefix) {
  std::string path = path_join(dir, prefix);
  // mkostemp replaces the six X characters of path in place, so the returned File carries the name
  // that was actually created.
  path += "XXXXXX";
  // The NUL check comes after the append, so it covers the whole path handed to mkostemp.
  if (path.find('\0') != std::string::npos) return at_path(dir, "the path holds a NUL character");
  // mkostemp creates the file exclusively, with mode 0600.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return at_path(path, sys_error_text(errno));
  return File(fd, path);
}

int Env::sys_open(const File* dir, const std::string& path, const std::string&, int flags,
                  mode_t mode, int& err) {
  // Like each sys_ call, this copies errno into err only on failure, so callers read the error
  // without relying on errno after later calls.
  int fd = dir ? ::openat(dir->fd(), path.c_str(), flags, mode) : ::open(path.c_str(), flags, mode);
  if (fd < 0) err = errno;
  return fd;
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

int Env::sys_ftruncate(const File& f, uint64_t len, int& err) {
  int r = ::ftruncate(f.fd(), off_t(len));
  if (r != 0) err = errno;
  return r;
}

int Env::sys_fallocate(const File& f, uint64_t offset, uint64_t len, int& err) {
  int r = ::fallocate(f.fd(), 0, off_t(offset), off_t(len));
  if (r != 0) err = errno;
  return r;
}

int Env::sys_rename(const std::string& from, const std::string& to, int& err) {
  int r = ::rename(from.c_str(), to.c_str());
  if (r != 0) err = errno;
  return r;
}

int Env::sys_unlink(const std::string& path, int& err) {
  int r = ::unlink(path.c_str());
  if (r != 0) err = errno;
  return r;
}

int Env::sys_sync_dir(const File& dir, int& err) {
  int r = ::fsync(dir.fd());
  if (r != 0) err = errno;
  return r;
}

uint32_t Env::sys_random_u32() {
  std::random_device rd;
  return rd();
}

std::shared_ptr<Env> make_posix_env() { return std::make_shared<Env>(); }

std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A slash is added only when dir is non-empty and lacks a trailing one: ("db", "x") and ("db/",
  // "x") both give "db/x", and ("", "x") gives "x".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace tolvane::storage
