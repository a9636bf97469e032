#pragma once

#include <optional>
#include <string>

namespace apputil {

/// A failed operation: what was attempted, on which path, and why.
struct Error {
  std::string op;
  std::string path;
  std::string reason;

  /// Builds an error from errno-style `code`; the reason is the system's text, lower-cased first.
  static Error Sys(std::string op, std::string path, int code);

  /// "op path: reason", e.g. "open /usr/local/uninstall/demo: no such file or directory".
  std::string Text() const;
};

/// Success is an empty status.
using Status = std::optional<Error>;

}  // namespace apputil
