#pragma once

#include <string>

#include "apputil/error.h"
#include "install/run.h"

namespace install {

/// Appends `path` and a newline to the uninstall list, emptying the list first on the run's first
/// record. Returns the bytes written; a list that cannot be opened is a fatal stop.
long record_install_file(Context& ctx, const std::string& path);

/// Whether the uninstall list could be opened for appending, found without creating, emptying or
/// otherwise changing it. The error is the one that opening it would give.
apputil::Status CheckUninstallList(const Context& ctx);

}  // namespace install
