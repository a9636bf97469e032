#pragma once

#include "apputil/error.h"
#include "install/context.h"

namespace install {

/// Marks the "clean base space" step and writes the status file: the run's first status, written
/// before "back_list" is read and the configuration saved (backup_config).
void StartCleaning(Context& ctx);

/// Deletes each path named in "remove_list" (a file, a link or an empty directory) and records it
/// in the uninstall list, whether or not it could be removed. Stops at the first error: an
/// unopenable list's, or a record's (record_install_file).
apputil::Status clean_base_space(Context& ctx);

}  // namespace install
