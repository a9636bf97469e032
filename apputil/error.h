#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace apputil {

/// A failed operation: what was attempted, on which path, and why.
struct Error {
  std::string op;
  std::string path;
  std::string reason;

  /// Builds an error from errno-style `code`; the reason is the system's text, lower-cased first.
  static Error Sys(std::string op, std::string path, int code);

  /// "op path: reason", e.g. "open /usr/local/uninstall/demo: no such file or directory"; the
  /// path as Shown gives it.
  std::string Text() const;
};

/// `text` with each line feed written as \n and each carriage return as \r: a name shown in a
/// message cannot start a line of its own, so no name can forge a line that readers act on.
std::string Shown(std::string_view text);

/// Success is an empty status.
using Status = std::optional<Error>;

}  // namespace apputil
