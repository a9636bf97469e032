#pragma once

#include <string>
#include <string_view>

namespace apputil {

/// Lexically cleaned path: repeated slashes collapse, "." elements go, "x/.." pairs go, no
/// trailing slash except for "/" itself; ".." above the root stays at the root; "" gives ".".
std::string PathClean(std::string_view path);

/// `a` and `b` joined with one "/" and cleaned; an empty element is left out, and two empty
/// elements give "".
std::string PathJoin(std::string_view a, std::string_view b);

/// Everything before the last slash, cleaned; "." when there is no slash.
std::string PathDir(std::string_view path);

/// The last element of the cleaned path ("/" for the root, "." for "").
std::string PathBase(std::string_view path);

}  // namespace apputil
