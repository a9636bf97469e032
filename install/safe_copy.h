#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "apputil/error.h"
#include "apputil/fd.h"
#include "apputil/place.h"

namespace install {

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
  bool no_space = false;  ///< kCopyFail for want of space, which files ahead may have taken
  apputil::NewFile copy;  ///< kCopied
  bool flushed = false;   ///< kCopied: a flush has covered the copy's content
  uint64_t done = 0;      ///< when it was made, for the flushes that cover it (CopyAhead)
  apputil::UniqueFd old;  ///< kSame: the target as compared (held, so it stays that file)
  struct stat seen {};    ///< kSame: the target's status before it was compared
  bool remode = false;    ///< kSame: the target is to be given `mode`
  apputil::UniqueFd src;  ///< kNamed: the source, positioned at its start
  std::string src_path;   ///< kNamed: the source's path, for errors
  mode_t mode = 0;        ///< the mode a new copy gets (the source's, under the umask)
};

/// The work of a safe copy that changes nothing on the system, and so may run ahead of the walk
/// on another thread: compares `src` with `dst` (a regular file of the same size and the same
/// bytes over its whole length counts as the same; a target reached through a symbolic link that
/// root does not own is never read through it) and, when they differ, writes the content to an
/// unnamed file in the target directory (created with the mode of `src` under `umask`) and
/// flushes it; with `flush` false, it only starts the write-out, and the caller sees to a flush
/// that covers the copy (one for many: a flush of the file system) and sets `flushed`.
Prepared PrepareCopy(const apputil::FileAt& dst, const apputil::FileAt& src, mode_t umask,
                     bool flush);

/// Whether what PrepareCopy found still holds for `dst`: a target found the same must still be
/// the file compared (reached the same way), unchanged since. False asks for the file to be
/// prepared again, now.
bool StillHolds(const Prepared& prepared, const apputil::FileAt& dst);

/// What installing one file did, for the walk to tell.
struct Copied {
  enum Outcome {
    kSame,    ///< the target held the content already: nothing was made
    kPlaced,  ///< a copy was made at `companion` and renamed over the target
    kFailed,  ///< the copy for `companion` could not be made whole or named (`error`)
    kError,   ///< `error`: the source cannot be copied, or the named copy not renamed
  } outcome = kError;
  std::string companion;  ///< the copy's temporary path (kPlaced, kFailed)
  apputil::Status error;
};

/// The rest, in the walk's order: identical content takes the mode a new copy would have; a
/// prepared copy is flushed (unless a flush has covered it) and linked to its companion name and
/// renamed over `dst`. On any failure the
/// companion name is removed and the error returned.
Copied FinishCopy(Prepared& prepared, const apputil::FileAt& dst);

/// Installs the file `src` at `dst`: PrepareCopy, then FinishCopy.
Copied safe_copy(const apputil::FileAt& dst, const apputil::FileAt& src, mode_t umask);

}  // namespace install
