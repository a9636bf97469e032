#pragma once

#include <string>
#include <vector>

#include "apputil/dir.h"

// What an unpacked package puts on the system: known alike to the installer, which installs it,
// and to deploy, which notes, checks and takes back what a package brought.

namespace apputil {

/// Whether the installer puts an entry of `kind` of a package's tree on the system: directories
/// and links at any depth, anything else only below the package's root level (the files at the
/// root are the package's control files).
inline bool Ships(Kind kind, bool at_root) {
  return kind == Kind::kDir || kind == Kind::kLink || !at_root;
}

/// The files and links the package open at `dir` ships, as paths relative to its root (and to the
/// system's: "usr/bin/tool", "lib" for a link at the root level), sorted. Directories are walked,
/// not named.
std::vector<std::string> ShippedPaths(int dir);

}  // namespace apputil
