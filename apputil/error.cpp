#include "apputil/error.h"

#include <cctype>
#include <cstring>

namespace apputil {

Error Error::Sys(std::string op, std::string path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error{std::move(op), std::move(path), std::move(reason)};
}

std::string Error::Text() const { return op + " " + path + ": " + reason; }

}  // namespace apputil
