#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apputil/fd.h"

namespace install {

/// The run's progress as other programs read it; fields in document order.
struct Loger {
  int64_t Now = 0;       ///< package files installed so far
  int64_t Total = 0;     ///< files in the package tree, counted at start-up
  int64_t Complete = 0;  ///< 1 once completion has begun
  int64_t Reboot = 0;
  std::string Error;
  std::string Step;  ///< the phase under way
  std::string Description;
};

/// The compact JSON document: {"now":..,"total":..,"complete":..,"reboot":..,"error":"",
/// "step":"..","description":""}, keys in that order, no white space. Texts are escaped as JSON
/// needs, other bytes kept as they are; invalid UTF-8 becomes U+FFFD.
std::string StatusDocument(const Loger& loger);

/// The status file, held open from its first write to the end of the run. After every write it
/// holds exactly what opening it, writing the document over it and closing it would have left.
class StatusFile {
 public:
  StatusFile() = default;
  /// The file `name` in the directory open at `dir`, which must stay open while this is used.
  StatusFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}

  /// Prints the status document of `loger` with "%s \n" and rewrites the file with it (0644,
  /// written over the old document and cut to length, never through a symbolic link). Failures
  /// to write the file are ignored; one that cannot be opened is tried again at the next write.
  /// `said`, a message due right before the document, goes to standard output in the same write.
  void Write(const Loger& loger, std::string_view said = {});

 private:
  int dir_ = -1;
  std::string name_;
  apputil::UniqueFd fd_;
  size_t length_ = SIZE_MAX;  ///< the file's length as last written; SIZE_MAX: unknown
};

}  // namespace install
