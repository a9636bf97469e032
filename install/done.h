#pragma once

#include "install/run.h"

namespace install {

/// Marks the run complete, runs the package's "install.sh" then "makeinstall" printing each
/// one's output, leaves the version marker, writes the final status, and unpacks the saved
/// configuration back into place, deleting the archive. Nothing here is fatal.
void update_all_done(Context& ctx);

}  // namespace install
