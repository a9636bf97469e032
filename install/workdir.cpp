#include "install/workdir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "apputil/dir.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "apputil/place.h"
#include "install/output.h"

namespace install {

using apputil::FileAt;
using apputil::MoveAside;
using apputil::RandomLetters;

using apputil::Error;
using apputil::Result;
using apputil::Status;
using apputil::UniqueFd;

namespace {

// How long a work directory that others keep taking is fought for before the run gives up.
constexpr auto kRetryFor = std::chrono::seconds(10);

// Puts a fresh directory of the effective user's in place of the unsafe entry `name` in `parent`.
// The fresh one is made under `name`.unsafe-STAMP-RANDOM, a name nobody can take in advance, and
// swapped with the entry in one step, so that nobody can slip in between: the entry ends up under
// that name, given in `moved`. Empty `moved`: the entry went away meanwhile, and the fresh one
// took its place, or someone was quicker again (the caller looks again).
Status ReplaceUnsafe(const FileAt& unsafe, std::string& moved) {
  moved.clear();
  const int parent = unsafe.dir;
  std::string fresh;
  for (;;) {
    fresh = apputil::Getnewfile(unsafe.name + ".unsafe") + "-" + RandomLetters();
    if (mkdirat(parent, fresh.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return apputil::Errno::Last().At("mkdir", unsafe.path);
  }
  if (renameat2(parent, fresh.c_str(), parent, unsafe.name.c_str(), RENAME_EXCHANGE) == 0) {
    moved = fresh;
    return std::nullopt;
  }
  apputil::Errno e = apputil::Errno::Last();
  if (e == apputil::Errno(EINVAL)) {
    // A file system that cannot swap: the entry is moved aside first, then the fresh one is
    // renamed into place, where someone may be quicker.
    Result<std::string, Status> aside =
        MoveAside(unsafe, apputil::Getnewfile(unsafe.name + ".unsafe") + "-" + RandomLetters());
    if (aside.Ok()) moved = aside.value;  // else it is looked at again, until the run gives up
    e = apputil::Errno(ENOENT);
  }
  if (e == apputil::Errno(ENOENT)) {
    // Nothing there now: the fresh one takes the name, unless someone made it again.
    if (renameat2(parent, fresh.c_str(), parent, unsafe.name.c_str(), RENAME_NOREPLACE) == 0 ||
        (errno == EINVAL && renameat(parent, fresh.c_str(), parent, unsafe.name.c_str()) == 0))
      return std::nullopt;
    const int code = errno;
    e = apputil::Errno(code == ENOTEMPTY || code == ENOTDIR || code == EISDIR ? EEXIST : code);
  }
  unlinkat(parent, fresh.c_str(), AT_REMOVEDIR);
  if (e == apputil::Errno(EEXIST)) return std::nullopt;  // made again meanwhile: looked at again
  return e.At("rename", unsafe.path);
}

}  // namespace

Status WorkDir::Open(const std::string& path, WorkDir& out) {
  const std::string parent_path = apputil::PathDir(path), name = apputil::PathBase(path);
  apputil::Result<UniqueFd> opened = apputil::OpenDirSafely(AT_FDCWD, parent_path);
  if (!opened.Ok()) return opened.error.At("open", parent_path);
  const UniqueFd parent = std::move(opened.value);
  const auto deadline = std::chrono::steady_clock::now() + kRetryFor;
  for (;;) {
    // Made first, then looked at through the descriptor that is kept: whoever made it, or
    // swaps it, is seen by the checks below.
    if (mkdirat(parent.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return Error::Sys("mkdir", path, errno);
    UniqueFd fd(
        openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const char* why = nullptr;
    struct stat st;
    if (!fd.Valid()) {
      if (errno == ENOENT) continue;  // removed by whoever made it: made again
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
    // Only where /tmp lets others rename root's entries can they keep taking the name.
    if (std::chrono::steady_clock::now() > deadline)
      return Error{"check work directory", path, why};
    // Whoever put it there would otherwise stop every run, security updates included.
    std::string moved;
    if (auto err = ReplaceUnsafe({parent.Get(), name, path}, moved)) return err;
    if (!moved.empty())
      Say("[Error] unsafe work directory " + apputil::Shown(path) + " (" + why + "): moved to " +
          apputil::Shown(apputil::PathJoin(parent_path, moved)) + "\n");
  }
}

Status WorkDir::Lock() {
  // Readable by root alone: whoever can open the file can hold the lock and stop every run.
  const std::string lock = PathOf(apputil::kWorkLock);
  UniqueFd fd(
      openat(fd_.Get(), apputil::kWorkLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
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
