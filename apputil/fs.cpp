/*
 * Answers questions about paths and makes names and texts from the local time. Gettotal opens its
 * top directory and hands it to CountBelow, which recurses through directory descriptors instead
 * of joined paths. Stamp and LocalStamp share one strftime wrapper, and HasStamp recognises the
 * suffix that Getnewfile builds from Stamp.
 */
#include "apputil/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <vector>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/path.h"

namespace apputil {

namespace {

// A text that does not fit in `buf` with its final zero makes strftime return 0, which gives an
// empty string. The longer format used here fills 19 bytes.
std::string FormatNow(const char* format) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Counts the entries below `dir` that are neither directories nor links; a listing cut short
// counts what it read.
int64_t CountBelow(const Dir& dir) {
  std::vector<DirEntry> entries;
  (void)dir.List(entries);
  int64_t total = 0;
  for (const DirEntry& e : entries) {
    if (e.kind == Kind::kOther) {
      ++total;
    } else if (e.kind == Kind::kDir) {
      // The parent stays open during the recursion, so descriptors in use grow with the depth of
      // the tree. An entry that has become a link since the listing is not followed and adds
      // nothing.
      if (Result<Dir> sub = Dir::Open(dir.Get(), e.name); sub.Ok()) total += CountBelow(sub.value);
    }
  }
  return total;
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  return errno == EEXIST || errno == ENOTEMPTY;
}

Status Touch(const std::string& path) {
  if (Errno e = OpenAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666).error)
    return e.At("open", path);
  return std::nullopt;
}

int64_t Gettotal(const std::string& dir) {
  // `dir` itself is followed, as the tree walk follows it; links below it are not.
  if (Result<Dir> top = Dir::Open(AT_FDCWD, dir, true); top.Ok()) return CountBelow(top.value);
  // Reached when `dir` could not be opened as a directory: a plain file or a pipe counts as 1,
  // while an unopenable directory or a link to a file counts as 0.
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? 0 : 1;
}

std::string Getnewfile(const std::string& path) {
  return PathJoin(PathDir(path), PathBase(path) + "-" + Stamp());
}

std::string Stamp() { return FormatNow("%Y%m%d%H%M%S"); }

bool HasStamp(std::string_view name, std::string_view base) {
  // The length is checked first, so `stamp` has exactly 15 bytes and stamp[0] exists. With base
  // "tool", a match is 4 + 15 = 19 bytes long. The digits are not checked to form a real date.
  if (name.size() != base.size() + kStampLength || !name.starts_with(base)) return false;
  const std::string_view stamp = name.substr(base.size());
  return stamp[0] == '-' && std::all_of(stamp.begin() + 1, stamp.end(),
                                        [](unsigned char c) { return std::isdigit(c); });
}

std::string LocalStamp() { return FormatNow("%Y/%m/%d %H:%M:%S"); }

}  // namespace apputil
