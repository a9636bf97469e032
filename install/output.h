#pragma once

#include <string_view>

#include "apputil/error.h"

namespace install {

/// Writes `text` to standard output at once, unbuffered, so messages keep their order with
/// everything else and none is lost when the process ends abruptly. Write errors are ignored.
void Say(std::string_view text);

/// Ends the process with status 1 after printing the local time and `error` on standard error.
[[noreturn]] void FatalStop(const apputil::Error& error);

}  // namespace install
