#pragma once

#include <string>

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

}  // namespace install
