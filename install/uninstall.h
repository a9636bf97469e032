#pragma once

#include <string>

#include "apputil/error.h"
#include "apputil/fd.h"

namespace install {

/// The uninstall list: the paths a run touched, one a line. Held open from the run's first record
/// to its end; after every record it holds exactly what opening it for appending, writing and
/// closing would have left.
class UninstallList {
 public:
  UninstallList() = default;
  explicit UninstallList(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  /// Whether the list could be opened for appending, found without creating, emptying or
  /// otherwise changing it. The error is the one that opening it would give.
  apputil::Status Check() const;

  /// Appends `path` and a newline, emptying the list first on the run's first record. A write
  /// that fails (disk full) leaves the list as it was and prints "[Error] record"; the run goes
  /// on. An error when the list cannot be opened.
  apputil::Status Record(const std::string& path);

  /// Flushes the records made so far to disk (nothing to do when none was made): appended
  /// records are not on disk before, and a power cut could leave the list ending in zero bytes.
  /// What the flush reported.
  apputil::Errno Flush() const;

 private:
  std::string path_;
  apputil::UniqueFd fd_;  ///< open from the first record on
};

}  // namespace install
