#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "apputil/error.h"
#include "apputil/fd.h"

namespace install {

/// A file as the tree update reaches it: the name `name` in the directory open at `dir`, and
/// its whole path for messages.
struct FileAt {
  int dir;
  const std::string& name;
  const std::string& path;
};

/// What the part of a safe copy that changes nothing found and made.
struct Prepared {
  enum Kind {
    kSame,      ///< the target, open at `old`, already holds the content
    kCopied,    ///< `copy` is an unnamed file in the target directory, whole and flushed
    kNamed,     ///< no unnamed file can be made there: the copy must be made under a name
    kCopyFail,  ///< making the copy failed with `error` (the partial copy is already closed)
    kError,     ///< the source cannot be copied (`error`): nothing was made
  } kind = kError;
  apputil::Status error;
  bool no_space = false;   ///< kCopyFail for want of space, which files ahead may have taken
  apputil::UniqueFd copy;  ///< kCopied
  apputil::UniqueFd old;   ///< kSame: the target as compared (held, so it stays that file)
  struct stat seen {};     ///< kSame: the target's status before it was compared
  bool remode = false;     ///< kSame: the target is to be given `mode`
  apputil::UniqueFd src;   ///< kNamed: the source, positioned at its start
  std::string src_path;    ///< kNamed: the source's path, for errors
  mode_t mode = 0;         ///< the mode a new copy gets (the source's, under the umask)
};

/// The work of a safe copy that changes nothing on the system, and so may run ahead of the walk
/// on another thread: compares `src` with `dst` (a regular file of the same size and the same
/// bytes over its whole length counts as the same; a target reached through a symbolic link that
/// root does not own is never read through it) and, when they differ, writes the content to an
/// unnamed file in the target directory (created with the mode of `src` under the umask) and
/// flushes it.
Prepared PrepareCopy(const FileAt& dst, const FileAt& src);

/// Whether what PrepareCopy found still holds for `dst`: a target found the same must still be
/// the file compared (reached the same way), unchanged since. False asks for the file to be
/// prepared again, now.
bool StillHolds(const Prepared& prepared, const FileAt& dst);

/// The rest, in the walk's order: identical content takes the mode a new copy would have; a
/// prepared copy is linked to the companion name that Getnewfile gives and renamed over `dst`,
/// and "[OK]: safe copy" is printed; a copy that failed prints "[Failed]: safe copy". On any
/// failure the companion name is removed and the error returned.
apputil::Status FinishCopy(Prepared& prepared, const FileAt& dst);

/// Installs the file `src` at `dst`: PrepareCopy, then FinishCopy.
apputil::Status safe_copy(const FileAt& dst, const FileAt& src);

/// The companion name of `name`, which a new file or link has between its creation and its rename
/// over `name`: `name`, "-" and the local time as YYYYMMDDhhmmss (Getnewfile), with `name` cut
/// short as far as the whole must to fit in a directory entry (NAME_MAX): any legal name can be
/// replaced.
std::string CompanionName(const std::string& name);

/// Puts a new file at `dst` the way a safe copy does, printing nothing: `fill` writes the content
/// into a file made in the target directory (unnamed where the file system allows) and gives it
/// its mode and owner; the file is flushed (unless `flush` is false: the caller syncs later and
/// can redo the work until then), linked to its CompanionName and renamed over `dst`. On
/// failure the companion name is removed and the error returned (`fill`'s own included).
apputil::Status PlaceNew(const FileAt& dst, const std::function<apputil::Status(int fd)>& fill,
                         bool flush = true);

}  // namespace install
