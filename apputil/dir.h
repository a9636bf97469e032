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
  /// followed only with `follow`. When it cannot be opened, Error() gives the errno.
  static Dir Open(int at, const std::string& path, bool follow = false);

  bool Valid() const { return fd_.Valid(); }
  int Get() const { return fd_.Get(); }
  /// The errno of the open that failed; 0 when the directory is open.
  int Error() const { return error_; }

  /// Every entry except "." and "..", sorted by name in byte order. An entry whose kind the
  /// listing does not give is asked about; one gone by then is left out. Returns 0, or the errno
  /// of the read that failed, with `out` holding the entries read before it, unsorted.
  int List(std::vector<DirEntry>& out) const;

 private:
  UniqueFd fd_;
  int error_ = 0;
};

/// The text of the symbolic link `name` in the directory `dir` ("" with `dir` an O_PATH
/// descriptor of the link itself). Returns 0 or the errno.
int ReadLinkAt(int dir, const char* name, std::string& text);

/// Opens the directory `path`, absolute or relative to `at`, one element at a time and never
/// through a symbolic link that root does not own: another user may own directories on the way
/// and could otherwise point the walk anywhere. A link root owns is followed by the same rule.
/// With `create`, missing directories are made with mode 0755 (under the umask). An invalid
/// descriptor with errno set on failure; ELOOP for a link refused.
UniqueFd OpenDirSafely(int at, std::string_view path, bool create = false);

/// The process's file-creation mask.
mode_t Umask();

}  // namespace apputil
