#pragma once

#include "install/run.h"

namespace install {

/// Saves the configuration named in "back_list" into the backup archive (tar with bzip2), written
/// beside it and renamed into place once flushed. Nothing is run when the list is missing or names
/// nothing, or when an archive left by an unfinished run is still there (it is restored instead).
/// An unopenable list, or an archive that cannot be written whole, is a fatal stop.
void backup_config(const Context& ctx);

/// Marks the "clean base space" step, backs up the configuration, then deletes each path named
/// in "remove_list" (a file, a link or an empty directory) and records it in the uninstall list,
/// whether or not it could be removed. An unopenable list is a fatal stop.
void clean_base_space(Context& ctx);

}  // namespace install
