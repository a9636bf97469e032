#pragma once

#include <cstdint>
#include <string>

namespace apputil {

/// Largest file that is compared whole; a larger one is represented by its first and last
/// kHashBlock bytes.
inline constexpr int64_t kHashWhole = 1024;
inline constexpr int64_t kHashBlock = 512;

/// The bytes that stand for the open regular file `fd` of `size` bytes when two files are
/// compared, into `out`: the whole content, read to the end however long it has grown, when `size`
/// is at most kHashWhole; else its first block and the block ending at `size`, each zero-filled to
/// kHashBlock bytes where the file turns out shorter. False on a read error. Two files count as the
/// same exactly when their samples are equal.
bool ReadSample(int fd, int64_t size, std::string& out);

}  // namespace apputil
