#include "install/safe_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/fd.h"
#include "apputil/fingerprint.h"
#include "apputil/fs.h"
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
    static char buf[1 << 17];
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_write = false;
      return errno;
    }
    if (int err = apputil::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      failed_write = true;
      return err;
    }
  }
}

}  // namespace

Status safe_copy(const std::string& dst, const std::string& src) {
  // The source is opened once: fingerprinted, then copied from the same descriptor. O_NONBLOCK
  // keeps a named pipe in the package from holding the run.
  UniqueFd in(open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.Valid()) return Error::Sys("open", src, errno);
  struct stat st;
  if (fstat(in.Get(), &st) != 0) return Error::Sys("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return Error{"copy", src, "not a regular file"};
  auto src_hash = apputil::HashFd(in.Get(), st.st_size);
  if (!src_hash) return Error{"read", src, "cannot be read"};
  if (apputil::Gethash(dst) == src_hash) return std::nullopt;

  const std::string tmp = apputil::Getnewfile(dst);
  const mode_t mode = st.st_mode & 07777;
  UniqueFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.Valid()) return Error::Sys("open", tmp, errno);

  bool failed_write = true;
  Status err;
  if (int e = CopyContent(in.Get(), out.Get(), failed_write)) {
    err = failed_write ? Error::Sys("write", tmp, e) : Error::Sys("read", src, e);
  } else if (fsync(out.Get()) != 0) {
    err = Error::Sys("sync", tmp, errno);
  }
  if (err) {
    out.Close();
    unlink(tmp.c_str());
    Say("[Failed]: safe copy " + tmp + " to " + dst + "\n");
    return err;
  }
  out.Close();
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Error::Sys("rename", tmp, e);
  }
  Say("[OK]: safe copy " + tmp + " to " + dst + "\n");
  return std::nullopt;
}

}  // namespace install
