#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apputil/error.h"

namespace apputil {

/// True when the path's status can be read, following symbolic links (a dangling link does not
/// exist), or when reading it fails with an error that reports an existing file.
bool Exists(const std::string& path);

/// Creates the file empty (mode 0666 before the umask) or truncates it; the creation error if any.
Status Touch(const std::string& path);

/// Number of entries below `dir`, at any depth and `dir` itself included, that are neither
/// directories nor symbolic links. `dir` itself is followed when it is a link to a directory;
/// links below it are not; unlistable directories count nothing;
/// an entry that vanishes during the walk is not counted.
int64_t Gettotal(const std::string& dir);

/// What Getnewfile appends: "-" and the local time as YYYYMMDDhhmmss.
inline constexpr size_t kStampLength = 15;

/// `path` with "-" and the local time as YYYYMMDDhhmmss appended, in the same directory.
std::string Getnewfile(const std::string& path);

/// The local time as YYYYMMDDhhmmss.
std::string Stamp();

/// Whether `name` is `base` with a stamp appended, as Getnewfile appends it.
bool HasStamp(std::string_view name, std::string_view base);

/// The local time as "YYYY/MM/DD hh:mm:ss".
std::string LocalStamp();

}  // namespace apputil
