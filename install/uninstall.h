#pragma once

#include <string>

#include "apputil/error.h"
#include "install/context.h"

namespace install {

/// Appends `path` and a newline to the uninstall list `ctx.uninstall_file`, emptying the list
/// first on the run's first record. A write that fails (disk full) leaves the list as it was and
/// prints "[Error] record"; the run goes on. An error when the list cannot be opened.
apputil::Status record_install_file(Context& ctx, const std::string& path);

/// Whether the uninstall list could be opened for appending, found without creating, emptying or
/// otherwise changing it. The error is the one that opening it would give.
apputil::Status CheckUninstallList(const Context& ctx);

}  // namespace install
