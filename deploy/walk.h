#pragma once

// Reaching entries below a directory descriptor without ever following a symbolic link.

#include <string>
#include <string_view>
#include <vector>

#include "apputil/fd.h"

namespace deploy {

/// The directory holding `path` (relative, "/"-separated, no "." or ".." elements), reached from
/// `root` one element at a time with O_DIRECTORY|O_NOFOLLOW; `leaf` receives the last element.
/// An invalid descriptor with errno set on failure (ELOOP or ENOTDIR: an element on the way is
/// a link or no directory).
apputil::UniqueFd OpenParent(int root, std::string_view path, std::string& leaf);

/// The elements of a relative path, empty ones and "." dropped.
std::vector<std::string_view> Elements(std::string_view path);

/// The first `n` of `elements` joined by "/".
std::string Join(const std::vector<std::string_view>& elements, size_t n);

}  // namespace deploy
