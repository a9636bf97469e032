#pragma once

#include <string>

#include "apputil/dir.h"
#include "apputil/error.h"
#include "apputil/fd.h"
#include "install/context.h"

namespace install {

/// Mirrors the package directory `dir` (base_dir or below) into the root file system, depth first
/// in byte order of names: directories are created where missing, links recreated with their text,
/// files below the root level installed by safe_copy, each reported, recorded and counted, with a
/// status write after each file. `last_dir` is given the target directory of the last directory
/// or link entry handled (the post-install scripts may start there); the working directory is left
/// alone. Stops at once with the error of a record that cannot be made (record_install_file).
apputil::Status update_sys_app(Context& ctx, const std::string& dir, apputil::UniqueFd& last_dir);

/// What the walk does with one entry of a package directory, decided once for each.
enum class Step {
  kDirectory,  ///< made where missing, then walked into
  kLink,       ///< recreated with its text
  kFile,       ///< installed through the directory's lane, prepared ahead
  kFileAlone,  ///< installed by the walk alone: its target directory was missing when the listing
               ///< was planned (a link before it may make it)
  kRefused,    ///< not installed: its target path would break the uninstall list
  kSkip,       ///< a file at the package root: the package's own control files
};

/// The step for the entry `e` of a package directory whose target directory is `target_dir`
/// (open or not). The uninstall list holds one path per line: a file is refused when a line break
/// in its name, or in the name of a directory above it, would add a line naming some other path.
Step Plan(const apputil::DirEntry& e, const std::string& target_dir, bool target_open);

}  // namespace install
