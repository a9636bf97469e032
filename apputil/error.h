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

/// What a system call left: nothing when it succeeded, else its errno. Taken at once after the
/// call (Errno::Last), so that no destructor or later call can change it on the way to the
/// reader; rendered with its operation and path by At.
class Errno {
 public:
  constexpr Errno() = default;
  constexpr explicit Errno(int code) : code_(code) {}
  /// The errno the last failed call set.
  static Errno Last();

  constexpr int Code() const { return code_; }
  /// True when the call failed.
  constexpr explicit operator bool() const { return code_ != 0; }
  friend constexpr bool operator==(Errno, Errno) = default;

  /// The rendered error: Error::Sys(op, path, Code()).
  Error At(std::string op, std::string path) const;

 private:
  int code_ = 0;
};

/// What a call made, or what kept it from being made (`value` is then empty): the errno
/// (Errno), or the rendered error (Status) where the call knows the path.
template <class T, class E = Errno>
struct Result {
  T value{};
  E error{};

  bool Ok() const { return !error; }
};

}  // namespace apputil
