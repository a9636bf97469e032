#pragma once

#include "install/context.h"

namespace install {

/// Marks the run complete, runs the package's "install.sh" then "makeinstall" printing each
/// one's output, leaves the version marker, writes the final status, and unpacks the saved
/// configuration back into place (restore_config). Nothing here is fatal.
void update_all_done(Context& ctx);

}  // namespace install
