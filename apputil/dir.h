#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apputil/error.h"
#include "apputil/fd.h"

namespace apputil {

/// What a directory entry is, as the listing shows it: links are never followed.
enum class Kind : unsigned char { kDir, kLink, kOther };

struct DirEntry {
  std::string name;
  Kind kind;
};

/// An open directory, opened relative to a descriptor and listed with the kinds of its entries.
class Dir {
 public:
  Dir() = default;
  explicit Dir(UniqueFd fd) : fd_(std::move(fd)) {}

  /// The directory `path` relative to `at` (or absolute). A symbolic link as its last element is
  /// followed only with `follow`.
  static Result<Dir> Open(int at, const std::string& path, bool follow = false);

  bool Valid() const { return fd_.Valid(); }
  int Get() const { return fd_.Get(); }

  /// Every entry except "." and "..", sorted by name in byte order. An entry whose kind the
  /// listing does not give is asked about; one gone by then is left out. On a read that fails,
  /// its errno, with `out` holding the entries read before it, unsorted.
  Errno List(std::vector<DirEntry>& out) const;

 private:
  UniqueFd fd_;
};

/// The text of the symbolic link `name` in the directory `dir` ("" with `dir` an O_PATH
/// descriptor of the link itself).
Result<std::string> ReadLinkAt(int dir, const char* name);

/// Opens the directory `path`, absolute or relative to `at`, one element at a time and never
/// through a symbolic link that root does not own: another user may own directories on the way
/// and could otherwise point the walk anywhere. A link root owns is followed by the same rule.
/// With `create`, missing directories are made with mode 0755 (under the umask). ELOOP for a
/// link refused.
Result<UniqueFd> OpenDirSafely(int at, std::string_view path, bool create = false);

/// The process's file-creation mask.
mode_t Umask();

}  // namespace apputil
