#pragma once

#include "install/context.h"

namespace install {

/// Marks the run complete, runs the package's "install.sh" then "makeinstall" printing each
/// one's output, flushes the uninstall list and the whole system, then leaves the version marker
/// and writes the final status. The scripts start in `walk_dir` (the tree
/// update's last target directory; -1 for none: the working directory) when root owns it and
/// neither group nor others can write it, else in "/". Nothing here is fatal.
void update_all_done(Context& ctx, int walk_dir);

}  // namespace install
