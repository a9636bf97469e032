#pragma once

// The directories deploy works in, opened so that nobody but root can change what they lead to.

#include <sys/types.h>

#include <string>

#include "apputil/fd.h"

namespace deploy {

/// An open directory, or why it was not opened (a line for "deploy: ").
struct SafeDir {
  apputil::UniqueFd fd;
  std::string complaint;
};

/// Opens the absolute `path` one element at a time from "/": each directory on the way must be
/// root's and closed to group and others; a symbolic link on the way is followed only when root
/// owns it (apputil::OpenDirSafely), and where it leads is checked with all its real parents.
/// Missing elements are made with `mode` when `create`.
SafeDir UseDir(const std::string& path, mode_t mode, bool create = true);

/// The element `name` of the checked directory `parent` (whose path is `parent_path`), made with
/// `mode` when missing, checked likewise.
SafeDir UseSubdir(int parent, const std::string& parent_path, const std::string& name, mode_t mode);

}  // namespace deploy
