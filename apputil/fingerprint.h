#pragma once

#include <optional>
#include <string>

namespace apputil {

/// Largest file that is digested whole; a larger one is represented by its first and last
/// kHashBlock bytes.
inline constexpr int64_t kHashWhole = 1024;
inline constexpr int64_t kHashBlock = 512;

/// The MD5 fingerprint of the file at `path` (links followed) as 32 lowercase hex digits, or none
/// when the file is missing, cannot be opened, is not a regular file, or a read fails. Files of up
/// to kHashWhole bytes are digested whole; larger ones as their first block and the block ending at
/// the end of the file, each zero-filled to kHashBlock bytes when the file turns out shorter than
/// its size said.
std::optional<std::string> Gethash(const std::string& path);

/// The fingerprint of the open file `fd`, as Gethash; the file offset is left where it was.
std::optional<std::string> HashFd(int fd);

/// The same for a regular file whose size its status already gave, which saves asking again.
std::optional<std::string> HashFd(int fd, int64_t size);

/// The bytes a fingerprint of the open regular file `fd` of `size` bytes is made of (the whole
/// content, or the two blocks zero-filled to kHashBlock bytes), into `out`; false on a read
/// error. Two files have the same fingerprint exactly when their samples are equal, so comparing
/// samples decides the same without two digests.
bool ReadSample(int fd, int64_t size, std::string& out);

}  // namespace apputil
