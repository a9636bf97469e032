#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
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

/// Every entry of the directory open at `fd` except "." and "..", sorted by name in byte order.
/// An entry whose kind the listing does not give is asked about; one gone by then is left out.
/// Returns 0, or the errno of the read that failed.
int ListDir(int fd, std::vector<DirEntry>& out);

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
