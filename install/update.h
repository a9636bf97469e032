#pragma once

#include <string>

#include "apputil/error.h"
#include "install/context.h"

namespace install {

/// Mirrors the package directory `dir` (base_dir or below) into the root file system, depth first
/// in byte order of names: directories are created where missing, links recreated with their text,
/// files below the root level installed by safe_copy, each reported, recorded and counted, with a
/// status write after each file. Leaves the working directory in the last target directory entered.
/// Stops at once with the error of a record that cannot be made (record_install_file).
apputil::Status update_sys_app(Context& ctx, const std::string& dir);

}  // namespace install
