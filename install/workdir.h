#pragma once

#include <string>

#include "apputil/error.h"
#include "apputil/fd.h"
#include "apputil/paths.h"

namespace install {

using apputil::kWorkDir;

/// The work directory, held open once it has been found safe: the lock, the status file and the
/// archive are reached only relative to it, so renaming the path away changes nothing.
class WorkDir {
 public:
  /// Makes `path` (0755 under the umask) when it is missing and holds it. One that is a symbolic
  /// link, not a directory, not the effective user's, or writable by group or others is renamed
  /// to `path`.unsafe-YYYYMMDDhhmmss (with "-1", "-2"... while that name is taken), which
  /// "[Error] unsafe work directory PATH (REASON): moved to NEWPATH" reports, and a fresh one is
  /// made. An error when it cannot be made or opened ("mkdir /tmp/databack: no space left on
  /// device"), when it cannot be moved aside, or when the fresh one is unsafe as well ("check
  /// work directory PATH: REASON").
  static apputil::Status Open(const std::string& path, WorkDir& out);

  /// The directory's descriptor.
  int Fd() const { return fd_.Get(); }
  /// Its path, for messages.
  const std::string& Path() const { return path_; }
  /// The path of the entry `name` in it, for messages.
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

  /// Takes the run's lock ("lock" in the directory, 0600, flock), held until the process ends and
  /// never handed to children. An error when another run holds it ("another run is in progress")
  /// or it cannot be opened.
  apputil::Status Lock();

 private:
  std::string path_;
  apputil::UniqueFd fd_, lock_;
};

}  // namespace install
