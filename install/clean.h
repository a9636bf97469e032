#pragma once

#include "install/run.h"

namespace install {

/// Saves the configuration named in "back_list" into the backup archive (tar with bzip2).
/// Nothing is run when the list is missing or names nothing; an unopenable list is a fatal stop.
void backup_config(const Context& ctx);

/// Marks the "clean base space" step, backs up the configuration, then deletes each path named
/// in "remove_list" (a file, a link or an empty directory) and records it in the uninstall list,
/// whether or not it could be removed. An unopenable list is a fatal stop.
void clean_base_space(Context& ctx);

}  // namespace install
