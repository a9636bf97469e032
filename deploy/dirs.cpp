#include "deploy/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apputil/dir.h"
#include "apputil/path.h"

namespace deploy {

using apputil::UniqueFd;

namespace {

std::string Octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(m & 07777));
  return buf;
}

// "" when the open directory `fd` (at `path`) is root's and closed to group and others.
std::string Judge(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return path + ": cannot be examined";
  if (st.st_uid != 0) {
    return path + ": owned by uid " + std::to_string(st.st_uid) +
           ", not root; refusing to work there";
  }
  if (st.st_mode & 022) {
    return path + ": writable by group or others (mode " + Octal(st.st_mode) +
           "); refusing to work there";
  }
  return "";
}

// The real directories above the open directory `fd`, up to "/", each judged.
std::string JudgeParents(int fd) {
  struct stat root;
  if (stat("/", &root) != 0) return "/: cannot be examined";
  UniqueFd cur(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st;
    if (fstat(cur.Get(), &st) != 0) return "/: cannot be examined";
    if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return "";
    UniqueFd up(openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.Valid()) return "..: cannot be examined";
    std::string where;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", up.Get());
    if (apputil::ReadLinkAt(AT_FDCWD, proc, where) != 0) where = "..";
    if (std::string why = Judge(up.Get(), where); !why.empty()) return why;
    cur = std::move(up);
  }
  return "/: too deep";
}

}  // namespace

SafeDir UseSubdir(int parent, const std::string& parent_path, const std::string& name,
                  mode_t mode) {
  SafeDir out;
  const std::string path = apputil::PathJoin(parent_path, name);
  for (int tries = 0; tries < 3; ++tries) {
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || mode == 0) {
        out.complaint = path + ": cannot be examined";
        return out;
      }
      if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        out.complaint = path + ": cannot be created";
        return out;
      }
      UniqueFd made(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.Valid()) (void)fchmod(made.Get(), mode);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) {
        out.complaint = path + ": a link owned by uid " + std::to_string(st.st_uid) +
                        "; refusing to work there";
        return out;
      }
      UniqueFd fd = apputil::OpenDirSafely(parent, name);
      if (!fd.Valid()) {
        out.complaint = path + ": a link to no directory; refusing to work there";
        return out;
      }
      std::string why = Judge(fd.Get(), path);
      if (why.empty()) why = JudgeParents(fd.Get());
      if (!why.empty()) {
        out.complaint = why;
        return out;
      }
      out.fd = std::move(fd);
      return out;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.complaint = path + ": not a directory";
      return out;
    }
    UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
      if (errno == ELOOP || errno == ENOTDIR) continue;  // replaced since: look again
      out.complaint = path + ": cannot be opened";
      return out;
    }
    if (std::string why = Judge(fd.Get(), path); !why.empty()) {
      out.complaint = why;
      return out;
    }
    out.fd = std::move(fd);
    return out;
  }
  out.complaint = path + ": changes while it is examined";
  return out;
}

SafeDir UseDir(const std::string& path, mode_t mode, bool create) {
  SafeDir cur;
  cur.fd = UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.fd.Valid()) {
    cur.complaint = "/: cannot be examined";
    return cur;
  }
  if (std::string why = Judge(cur.fd.Get(), "/"); !why.empty()) {
    cur.complaint = why;
    cur.fd = UniqueFd();
    return cur;
  }
  std::string at = "/";
  const std::string clean = apputil::PathClean(path);
  size_t pos = 1;
  while (pos < clean.size()) {
    size_t end = clean.find('/', pos);
    if (end == std::string::npos) end = clean.size();
    const std::string name = clean.substr(pos, end - pos);
    pos = end + 1;
    SafeDir next = UseSubdir(cur.fd.Get(), at, name, create ? mode : 0);
    if (!next.fd.Valid()) return next;
    at = apputil::PathJoin(at, name);
    cur = std::move(next);
  }
  return cur;
}

}  // namespace deploy
