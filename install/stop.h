#pragma once

#include "install/run.h"

namespace install {

/// Stops the running application: every process named in "kill_list" is killed (SIGKILL), then
/// the service script, if there is one, is told to stop. A kill_list that cannot be opened is a
/// fatal stop.
void kill_processes(const Context& ctx);

}  // namespace install
