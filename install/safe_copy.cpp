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

namespace install {

using apputil::Companion;
using apputil::FileAt;
using apputil::NewFile;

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
    if (apputil::Errno err =
            apputil::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      failed_write = true;
      return err.Code();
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

// Copies `in` into the new file `out`, the copy for `dst`, and flushes it, or only starts its
// write-out with `flush` false; `src` names the source in an error. `no_space` says whether the
// copy failed for want of space.
Status FillCopy(int in, const NewFile& out, const FileAt& dst, const std::string& src, bool flush,
                bool& no_space) {
  bool failed_write = true;
  int e = CopyContent(in, out.Fd(), failed_write);
  Status err;
  if (e != 0) {
    err = failed_write ? Error::Sys("write", Companion(dst).path, e) : Error::Sys("read", src, e);
  } else if (!flush) {
    out.StartWriteOut();
  } else if (apputil::Errno f = out.Flush()) {
    e = f.Code();
    err = f.At("sync", Companion(dst).path);
  }
  no_space = err && (e == ENOSPC || e == EDQUOT);
  return err;
}

}  // namespace

Prepared PrepareCopy(const FileAt& dst, const FileAt& src, mode_t umask, bool flush) {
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
  p.mode = st.st_mode & 07777 & ~umask;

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

  // The copy has no name until it is whole and flushed; where it would need one, the walk makes
  // it when it gets there.
  auto made = NewFile::Make(dst, st.st_mode & 07777, /*named_ok=*/false);
  if (!made.Ok()) {
    p.error = made.error;
    return p;
  }
  if (!made.value.Valid()) {
    p.kind = Prepared::kNamed;
    p.src = std::move(in);
    p.src_path = src.path;
    return p;
  }
  p.copy = std::move(made.value);
  p.error = FillCopy(in.Get(), p.copy, dst, src.path, flush, p.no_space);
  p.flushed = flush;
  p.kind = p.error ? Prepared::kCopyFail : Prepared::kCopied;
  if (p.error) p.copy = NewFile();  // a failed copy gives its space back at once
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

Copied FinishCopy(Prepared& p, const FileAt& dst) {
  switch (p.kind) {
    case Prepared::kError:
      return {Copied::kError, "", p.error};
    case Prepared::kSame:
      if (p.remode) (void)fchmod(p.old.Get(), p.mode);
      p.old.Close();
      return {Copied::kSame, "", std::nullopt};
    case Prepared::kCopyFail:
      return {Copied::kFailed, Companion(dst).path, p.error};
    case Prepared::kNamed:
    case Prepared::kCopied:
      break;
  }
  if (p.kind == Prepared::kNamed) {
    // Where the file system cannot make an unnamed file, the copy is made under its name.
    auto made = NewFile::Make(dst, p.mode);
    if (!made.Ok()) return {Copied::kError, "", made.error};
    p.copy = std::move(made.value);
    Status err = FillCopy(p.src.Get(), p.copy, dst, p.src_path, /*flush=*/true, p.no_space);
    p.src.Close();
    if (err) {
      Copied failed{Copied::kFailed, apputil::PathJoin(apputil::PathDir(dst.path), p.copy.Name()),
                    err};
      p.copy = NewFile();
      return failed;
    }
  } else if (apputil::Errno e = p.flushed ? apputil::Errno() : p.copy.Flush()) {
    Copied failed{Copied::kFailed, Companion(dst).path, e.At("sync", Companion(dst).path)};
    p.copy = NewFile();
    return failed;
  } else if (auto err = p.copy.Link(dst)) {
    p.copy = NewFile();
    return {Copied::kFailed, err->path, err};
  }
  Copied done{Copied::kPlaced, apputil::PathJoin(apputil::PathDir(dst.path), p.copy.Name()),
              std::nullopt};
  if (auto err = p.copy.Rename(dst)) done = {Copied::kError, "", err};
  p.copy = NewFile();
  return done;
}

Copied safe_copy(const FileAt& dst, const FileAt& src, mode_t umask) {
  Prepared p = PrepareCopy(dst, src, umask, /*flush=*/true);
  return FinishCopy(p, dst);
}

}  // namespace install
