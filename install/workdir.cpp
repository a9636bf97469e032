#include "install/workdir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "apputil/dir.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "install/output.h"

namespace install {

using apputil::Error;
using apputil::Status;
using apputil::UniqueFd;

namespace {

// How long a work directory that others keep taking is fought for before the run gives up.
constexpr auto kRetryFor = std::chrono::seconds(10);

// Eight letters and digits that nobody can guess in advance.
std::string RandomPart() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8] = {};
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {  // no random source: the clock's nanoseconds and the process
      struct timespec t;
      clock_gettime(CLOCK_MONOTONIC, &t);
      const uint64_t mix = static_cast<uint64_t>(t.tv_nsec) * 0x9e3779b97f4a7c15ull ^
                           static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(t.tv_sec);
      for (size_t i = got; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(mix >> 8 * i);
      break;
    }
  }
  std::string part;
  for (unsigned char b : bytes) part.push_back(kChars[b % kChars.size()]);
  return part;
}

// Puts a fresh directory of the effective user's in place of the unsafe entry `name` in `parent`.
// The fresh one is made under `name`.unsafe-STAMP-RANDOM, a name nobody can take in advance, and
// swapped with the entry in one step, so that nobody can slip in between: the entry ends up under
// that name, given in `moved`. Empty `moved`: the entry went away meanwhile, and the fresh one
// took its place, or someone was quicker again (the caller looks again).
Status ReplaceUnsafe(int parent, const std::string& name, const std::string& path,
                     std::string& moved) {
  moved.clear();
  std::string fresh;
  for (;;) {
    fresh = apputil::Getnewfile(name + ".unsafe") + "-" + RandomPart();
    if (mkdirat(parent, fresh.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return Error::Sys("mkdir", path, errno);
  }
  if (renameat2(parent, fresh.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0) {
    moved = fresh;
    return std::nullopt;
  }
  int e = errno;
  if (e == EINVAL) {  // a file system that cannot swap: the entry is moved aside first
    std::string aside = apputil::Getnewfile(name + ".unsafe") + "-" + RandomPart();
    if (renameat(parent, name.c_str(), parent, aside.c_str()) == 0) {
      moved = aside;
    } else if (errno != ENOENT) {
      e = errno;
      unlinkat(parent, fresh.c_str(), AT_REMOVEDIR);
      return Error::Sys("rename", path, e);
    }
    e = ENOENT;
  }
  if (e == ENOENT) {
    // Nothing there now: the fresh one takes the name, unless someone made it again.
    if (renameat2(parent, fresh.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0 ||
        (errno == EINVAL && renameat(parent, fresh.c_str(), parent, name.c_str()) == 0))
      return std::nullopt;
    e = errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR ? EEXIST : errno;
  }
  unlinkat(parent, fresh.c_str(), AT_REMOVEDIR);
  if (e == EEXIST) return std::nullopt;  // made again meanwhile: looked at again
  return Error::Sys("rename", path, e);
}

}  // namespace

Status WorkDir::Open(const std::string& path, WorkDir& out) {
  const std::string parent_path = apputil::PathDir(path), name = apputil::PathBase(path);
  UniqueFd parent = apputil::OpenDirSafely(AT_FDCWD, parent_path);
  if (!parent.Valid()) return Error::Sys("open", parent_path, errno);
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
    if (auto err = ReplaceUnsafe(parent.Get(), name, path, moved)) return err;
    if (!moved.empty())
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
