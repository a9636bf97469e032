/*
 * Renders failures as one line of text: an errno becomes a reason through strerror, and the path
 * stays raw in the Error until Text escapes it.
 */
#include "apputil/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace apputil {

Error Error::Sys(std::string op, std::string path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error{std::move(op), std::move(path), std::move(reason)};
}

Errno Errno::Last() { return Errno(errno); }

Error Errno::At(std::string op, std::string path) const {
  return Error::Sys(std::move(op), std::move(path), code_);
}

std::string Error::Text() const { return op + " " + Shown(path) + ": " + reason; }

std::string Shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A backslash already in the text passes unchanged, so a real line feed and a literal backslash
  // followed by n come out alike.
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace apputil
