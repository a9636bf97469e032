#include "install/safe_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "apputil/compare.h"
#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "install/output.h"

namespace install {

using apputil::Error;
using apputil::Status;
using apputil::UniqueFd;

namespace {

// Copies everything from `in` to `out`, in the kernel where it can. Returns 0 or an errno and
// says which side failed through `failed_write`.
int CopyContent(int in, int out, bool& failed_write) {
  // copy_file_range can share or copy blocks within one file system; sendfile copies pages in
  // the kernel between any two (an overlay's layers, two mounts); the last resort is a buffer.
  enum { kRange, kSend, kBuffer } way = kRange;
  std::vector<char> buf;  // each copy its own: copies run on several threads
  for (;;) {
    if (way != kBuffer) {
      ssize_t n = way == kRange ? copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)
                                : sendfile(out, in, nullptr, 1 << 30);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EBADF) {
        way = way == kRange ? kSend : kBuffer;  // not possible between these two
        continue;
      }
      failed_write = errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EROFS;
      return errno;
    }
    if (buf.empty()) buf.resize(1 << 17);
    ssize_t n = read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_write = false;
      return errno;
    }
    if (int err = apputil::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      failed_write = true;
      return err;
    }
  }
}

// The installed file at `dst` for reading, or none. A symbolic link there is followed only when
// root owns it (`through_link` then says so): one planted by another user is as good as no file.
UniqueFd OpenTarget(const FileAt& dst, bool& through_link) {
  through_link = false;
  UniqueFd fd(openat(dst.dir, dst.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Valid() || errno != ELOOP) return fd;
  struct stat st;
  if (fstatat(dst.dir, dst.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != 0)
    return {};
  through_link = true;
  return UniqueFd(openat(dst.dir, dst.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// Links the unnamed file `fd` into `dir` as `name`, replacing whatever another process may have
// left at that name.
int LinkUnnamed(int fd, int dir, const std::string& name) {
  for (int tries = 0; tries < 3; ++tries) {
    int rc = linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno == ENOENT) {
      // Linking by descriptor needs CAP_DAC_READ_SEARCH; /proc does it without.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      rc = linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (rc == 0) return 0;
    if (errno != EEXIST || unlinkat(dir, name.c_str(), 0) != 0) return errno;
  }
  return EEXIST;
}

// Creates the companion file `name` in `dir` for writing, where the file system cannot make an
// unnamed one: never through a link, never waiting on a pipe, and never a file someone else
// already opened.
UniqueFd CreateNamed(int dir, const std::string& name, mode_t mode) {
  for (int tries = 0; tries < 3; ++tries) {
    UniqueFd fd(openat(dir, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd.Valid() || errno != EEXIST) return fd;
    if (unlinkat(dir, name.c_str(), 0) != 0) return {};
  }
  errno = EEXIST;
  return {};
}

// The companion name of `dst` and its whole path, from one reading of the clock: the name and 15
// bytes (the walk refuses a name without room for them), or with `fit`, CompanionName.
struct Companion {
  std::string name, path;
  explicit Companion(const FileAt& dst, bool fit = false)
      : name(fit ? CompanionName(dst.name) : apputil::Getnewfile(dst.name)),
        path(apputil::PathJoin(apputil::PathDir(dst.path), name)) {}
};

// Copies `in` into the new file `out`, the copy for `dst`, and flushes it; `src` names the source
// in an error. `no_space` says whether the copy failed for want of space.
Status FillCopy(int in, int out, const FileAt& dst, const std::string& src, bool& no_space) {
  bool failed_write = true;
  int e = CopyContent(in, out, failed_write);
  Status err;
  if (e != 0) {
    err = failed_write ? Error::Sys("write", Companion(dst).path, e) : Error::Sys("read", src, e);
  } else if (fsync(out) != 0) {
    e = errno;
    err = Error::Sys("sync", Companion(dst).path, e);
  }
  no_space = err && (e == ENOSPC || e == EDQUOT);
  return err;
}

}  // namespace

Prepared PrepareCopy(const FileAt& dst, const FileAt& src) {
  Prepared p;
  // The source is opened once: compared, then copied from the same descriptor. O_NONBLOCK
  // keeps a named pipe in the package from holding the run.
  UniqueFd in(openat(src.dir, src.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in.Valid()) {
    p.error = Error::Sys("open", src.path, errno);
  } else if (fstat(in.Get(), &st) != 0) {
    p.error = Error::Sys("stat", src.path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    p.error = Error{"copy", src.path, "not a regular file"};
  }
  if (p.error) return p;
  p.mode = st.st_mode & 07777 & ~apputil::Umask();

  bool through_link = false;
  if (UniqueFd old = OpenTarget(dst, through_link); old.Valid()) {
    struct stat ost;
    // Two files of different sizes differ; of the same size, they are compared whole. The
    // target's status is taken first: a change to it after that is seen when the walk acts.
    if (fstat(old.Get(), &ost) == 0 && S_ISREG(ost.st_mode) && ost.st_size == st.st_size &&
        apputil::SameContent(in.Get(), old.Get())) {
      p.kind = Prepared::kSame;
      p.old = std::move(old);
      p.seen = ost;
      // The same content takes the bits a new copy would have; what a root-owned link points
      // to is left as it is.
      p.remode = !through_link && (ost.st_mode & 07777) != p.mode;
      return p;
    }
  }

  // The companion name must fit in a directory entry, checked before any work is done.
  if (dst.name.size() + 15 > NAME_MAX) {
    p.error = Error::Sys("open", Companion(dst).path, ENAMETOOLONG);
    return p;
  }
  // The copy has no name until it is whole and flushed: a run cut short leaves nothing behind,
  // and nobody can open or replace it while it is written.
  p.copy = UniqueFd(openat(dst.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, st.st_mode & 07777));
  if (!p.copy.Valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      p.kind = Prepared::kNamed;
      p.src = std::move(in);
      p.src_path = src.path;
    } else {
      p.error = Error::Sys("open", Companion(dst).path, errno);
    }
    return p;
  }
  p.error = FillCopy(in.Get(), p.copy.Get(), dst, src.path, p.no_space);
  p.kind = p.error ? Prepared::kCopyFail : Prepared::kCopied;
  if (p.error) p.copy.Close();  // a failed copy gives its space back at once, not when reported
  return p;
}

bool StillHolds(const Prepared& p, const FileAt& dst) {
  if (p.kind != Prepared::kSame) return true;  // a new copy holds the content whatever is there
  struct stat now;
  if (fstatat(dst.dir, dst.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(now.st_mode) && (now.st_uid != 0 || fstatat(dst.dir, dst.name.c_str(), &now, 0) != 0))
    return false;
  // The held descriptor keeps the inode from being reused: the same number is the same file.
  return now.st_dev == p.seen.st_dev && now.st_ino == p.seen.st_ino &&
         now.st_size == p.seen.st_size && now.st_mtim.tv_sec == p.seen.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == p.seen.st_mtim.tv_nsec;
}

Status FinishCopy(Prepared& p, const FileAt& dst) {
  switch (p.kind) {
    case Prepared::kError:
      return p.error;
    case Prepared::kSame:
      if (p.remode) (void)fchmod(p.old.Get(), p.mode);
      p.old.Close();
      return std::nullopt;
    case Prepared::kCopyFail: {
      Say("[Failed]: safe copy " + apputil::Shown(Companion(dst).path) + " to " +
          apputil::Shown(dst.path) + "\n");
      return p.error;
    }
    case Prepared::kNamed:
    case Prepared::kCopied:
      break;
  }
  const Companion tmp(dst);
  Status err;
  if (p.kind == Prepared::kNamed) {
    // Where the file system cannot make an unnamed file, the copy is made under its name.
    UniqueFd out = CreateNamed(dst.dir, tmp.name, p.mode);
    if (!out.Valid()) return Error::Sys("open", tmp.path, errno);
    err = FillCopy(p.src.Get(), out.Get(), dst, p.src_path, p.no_space);
    out.Close();
    if (err) unlinkat(dst.dir, tmp.name.c_str(), 0);
  } else if (int e = LinkUnnamed(p.copy.Get(), dst.dir, tmp.name)) {
    err = Error::Sys("link", tmp.path, e);
  }
  p.copy.Close();
  p.src.Close();
  if (err) {
    Say("[Failed]: safe copy " + apputil::Shown(tmp.path) + " to " + apputil::Shown(dst.path) +
        "\n");
    return err;
  }
  if (renameat(dst.dir, tmp.name.c_str(), dst.dir, dst.name.c_str()) != 0) {
    const int e = errno;
    unlinkat(dst.dir, tmp.name.c_str(), 0);
    return Error::Sys("rename", tmp.path, e);
  }
  Say("[OK]: safe copy " + apputil::Shown(tmp.path) + " to " + apputil::Shown(dst.path) + "\n");
  return std::nullopt;
}

std::string CompanionName(const std::string& name) {
  std::string companion = apputil::Getnewfile(name);
  const size_t stamp = companion.size() - name.size();  // "-" and the 14 digits
  if (companion.size() > NAME_MAX) companion.erase(NAME_MAX - stamp, companion.size() - NAME_MAX);
  return companion;
}

Status safe_copy(const FileAt& dst, const FileAt& src) {
  Prepared p = PrepareCopy(dst, src);
  return FinishCopy(p, dst);
}

Status PlaceNew(const FileAt& dst, const std::function<Status(int fd)>& fill, bool flush) {
  const Companion tmp(dst, /*fit=*/true);
  UniqueFd out(openat(dst.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool named = !out.Valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
  if (named) out = CreateNamed(dst.dir, tmp.name, 0600);
  if (!out.Valid()) return Error::Sys("open", tmp.path, errno);
  bool has_name = named;
  Status err = fill(out.Get());
  if (!err && flush && fsync(out.Get()) != 0) err = Error::Sys("sync", tmp.path, errno);
  if (!err && !named) {
    if (int e = LinkUnnamed(out.Get(), dst.dir, tmp.name)) err = Error::Sys("link", tmp.path, e);
    has_name = !err;
  }
  out.Close();
  if (!err && renameat(dst.dir, tmp.name.c_str(), dst.dir, dst.name.c_str()) != 0)
    err = Error::Sys("rename", tmp.path, errno);
  if (err && has_name) unlinkat(dst.dir, tmp.name.c_str(), 0);
  return err;
}

}  // namespace install
