#pragma once

#include <string>

#include "apputil/error.h"

namespace install {

/// A file as the tree update reaches it: the name `name` in the directory open at `dir`, and
/// its whole path for messages.
struct FileAt {
  int dir;
  const std::string& name;
  const std::string& path;
};

/// Installs the file `src` at `dst`. Nothing is copied when `dst` is a regular file of the same
/// size and fingerprint as `src` (it only takes the mode a new copy would get); a source that
/// cannot be opened or read, or is not a regular file, is an error. Otherwise the content goes to
/// an unnamed file in the target directory (created with the mode of `src` under the umask,
/// flushed to stable storage), which is then linked to the companion name that Getnewfile gives
/// and renamed over `dst`, and "[OK]: safe copy" is printed. A target reached through a symbolic
/// link that root does not own is never read or changed through it. On any failure the companion
/// name is removed and the error returned; a failed copy also prints "[Failed]: safe copy".
apputil::Status safe_copy(const FileAt& dst, const FileAt& src);

}  // namespace install
