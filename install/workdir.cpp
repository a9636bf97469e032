#include "install/workdir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/dir.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "install/output.h"

namespace install {

using apputil::Error;
using apputil::Status;
using apputil::UniqueFd;

namespace {

// Renames `name` in `parent` to `name`.unsafe-STAMP, or with "-1", "-2"... while that is taken;
// gives the new name.
Status MoveAside(int parent, const std::string& name, const std::string& path, std::string& moved) {
  const std::string stamped = apputil::Getnewfile(name + ".unsafe");
  for (int n = 0; n < 1000; ++n) {
    moved = n == 0 ? stamped : stamped + "-" + std::to_string(n);
    if (renameat2(parent, name.c_str(), parent, moved.c_str(), RENAME_NOREPLACE) == 0)
      return std::nullopt;
    if (errno == EINVAL) {  // a file system that cannot refuse to replace: looked at first
      struct stat st;
      if (fstatat(parent, moved.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (renameat(parent, name.c_str(), parent, moved.c_str()) == 0) return std::nullopt;
    }
    if (errno != EEXIST) return Error::Sys("rename", path, errno);
  }
  return Error::Sys("rename", path, EEXIST);
}

}  // namespace

Status WorkDir::Open(const std::string& path, WorkDir& out) {
  const std::string parent_path = apputil::PathDir(path), name = apputil::PathBase(path);
  apputil::Result<UniqueFd> opened = apputil::OpenDirSafely(AT_FDCWD, parent_path);
  if (!opened.Ok()) return opened.error.At("open", parent_path);
  const UniqueFd parent = std::move(opened.value);
  for (bool fresh = false;; fresh = true) {
    // Made first, then looked at through the descriptor that is kept: whoever made it, or
    // swaps it, is seen by the checks below.
    if (mkdirat(parent.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return Error::Sys("mkdir", path, errno);
    UniqueFd fd(
        openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const char* why = nullptr;
    struct stat st;
    if (!fd.Valid()) {
      if (errno != ENOTDIR && errno != ELOOP) return Error::Sys("open", path, errno);
      const bool link =
          fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      why = link ? "is a symbolic link" : "not a directory";
    } else if (fstat(fd.Get(), &st) != 0) {
      return Error::Sys("stat", path, errno);
    } else if (st.st_uid != geteuid()) {
      why = "owned by another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      why = "writable by group or others";
    }
    if (!why) {
      out.path_ = path;
      out.fd_ = std::move(fd);
      return std::nullopt;
    }
    if (fresh) return Error{"check work directory", path, why};
    // Whoever put it there would otherwise stop every run, security updates included.
    std::string moved;
    if (auto err = MoveAside(parent.Get(), name, path, moved)) return err;
    Say("[Error] unsafe work directory " + apputil::Shown(path) + " (" + why + "): moved to " +
        apputil::Shown(apputil::PathJoin(parent_path, moved)) + "\n");
  }
}

Status WorkDir::Lock() {
  // Readable by root alone: whoever can open the file can hold the lock and stop every run.
  const std::string lock = PathOf("lock");
  UniqueFd fd(openat(fd_.Get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Error::Sys("lock", lock, errno);
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error{"lock", lock, "another run is in progress"};
    return Error::Sys("lock", lock, errno);
  }
  struct stat st;
  if (fstat(fd.Get(), &st) == 0 && (st.st_mode & 07777) != 0600) (void)fchmod(fd.Get(), 0600);
  lock_ = std::move(fd);
  return std::nullopt;
}

}  // namespace install
