#pragma once

#include "apputil/error.h"
#include "install/context.h"

namespace install {

/// Stops the running application: every process named in "kill_list" is killed (SIGKILL), then
/// the service script, if there is one, is told to stop. An error, before anything is done, when
/// "kill_list" exists and cannot be opened.
apputil::Status kill_processes(const Context& ctx);

}  // namespace install
