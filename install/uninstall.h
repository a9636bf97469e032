#pragma once

#include <string>

#include "apputil/error.h"
#include "apputil/fd.h"
#include "apputil/place.h"

namespace install {

/// The uninstall list: the paths a run touched, one a line. A run's records go into a new list,
/// unnamed beside the old one, which Commit flushes and renames over it: after a power cut or a
/// kill the list on disk is the earlier run's or this run's, whole, never one ending in a line
/// cut short or in bytes that never reached the disk. Until then the earlier list stands.
class UninstallList {
 public:
  UninstallList() = default;
  explicit UninstallList(std::string path);

  const std::string& Path() const { return path_; }

  /// Whether the list could be opened for appending, found without creating, emptying or
  /// otherwise changing it. The error is the one that opening it would give.
  apputil::Status Check() const;

  /// Adds `path` and a newline to this run's list (begun at the run's first record). A write
  /// that fails (disk full) leaves the list as it was and prints "[Error] record"; the run goes
  /// on. An error when the new list cannot be made.
  apputil::Status Record(const std::string& path);

  /// Puts this run's list in place of the earlier one: flushed, then renamed over it, and the
  /// directory flushed. Nothing to do when the run made no record (the earlier list stays).
  /// Later records are appended to it in place. What failed, if anything.
  apputil::Status Commit();

 private:
  std::string path_, dir_path_, name_;
  apputil::UniqueFd dir_;  ///< the list's directory, open from the first record on
  apputil::NewFile list_;  ///< this run's list until Commit
  apputil::UniqueFd fd_;   ///< the list in place, after Commit
};

}  // namespace install
