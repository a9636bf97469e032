#pragma once

#include <string>

#include "apputil/error.h"

namespace install {

/// Installs the file `src` at `dst`. Nothing is done when `dst` already has the fingerprint of
/// `src`; a source that cannot be opened or read, or is not a regular file, is an error. Otherwise the content goes to a companion file beside `dst` (named
/// by Getnewfile, created with the mode of `src` under the umask, flushed to stable storage) that
/// is then renamed over `dst`, and "[OK]: safe copy" is printed. On any failure the companion file
/// is removed and the error returned; a failed copy also prints "[Failed]: safe copy".
apputil::Status safe_copy(const std::string& dst, const std::string& src);

}  // namespace install
