#pragma once

#include "apputil/error.h"
#include "install/context.h"

namespace install {

/// Saves the configuration named in "back_list" into the backup archive `ctx.backup_file` (tar
/// with bzip2), written beside it readable by root alone, read back, flushed and renamed into
/// place. Nothing is run when the list is missing or names nothing, or when an archive left by an
/// unfinished run is still there (it is restored instead). An error for an unopenable list, or
/// for an archive that cannot be written whole (none is left then).
apputil::Status backup_config(const Context& ctx);

/// Unpacks the backup archive, when there is one, over "/" and deletes it once flushed. A failed
/// unpacking is reported with "[Error] restore" and keeps the archive for the next run.
void restore_config(const Context& ctx);

}  // namespace install
