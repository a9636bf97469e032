#include "apputil/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "apputil/fd.h"
#include "apputil/path.h"

namespace apputil {

namespace {

std::string FormatNow(const char* format) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Counts the non-directory, non-link entries below the open directory `dirfd` (consumed).
int64_t CountBelow(int dirfd) {
  DIR* d = fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return 0;
  }
  UniqueDir dir(d);
  int64_t total = 0;
  while (struct dirent* e = readdir(dir.Get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) continue;
    if (type != DT_DIR) {
      ++total;
      continue;
    }
    int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) total += CountBelow(sub);
  }
  return total;
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  return errno == EEXIST || errno == ENOTEMPTY;
}

int64_t Filesize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

mode_t GetFileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0755;
  return st.st_mode & 07777;
}

Status Touch(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return Error::Sys("open", path, errno);
  return std::nullopt;
}

int64_t Gettotal(const std::string& dir) {
  // `dir` itself is followed, as the tree walk follows it; links below it are not.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return CountBelow(fd);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? 0 : 1;
}

bool IsLink(mode_t mode) { return S_ISLNK(mode); }

std::string Getnewfile(const std::string& path) {
  return PathJoin(PathDir(path), PathBase(path) + "-" + FormatNow("%Y%m%d%H%M%S"));
}

std::string LocalStamp() { return FormatNow("%Y/%m/%d %H:%M:%S"); }

}  // namespace apputil
