#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apputil/error.h"

namespace apputil {

/// Longest entry a list-file line gives; a longer line is cut into several entries.
inline constexpr size_t kListPiece = 4096;

/// Splits list-file content into entries: lines end at LF, a CR right before the LF is dropped,
/// the last line needs no LF, a line longer than kListPiece bytes gives pieces of that size and
/// the remainder, and empty entries are skipped. Entries are otherwise kept byte for byte.
std::vector<std::string> SplitList(std::string_view content);

/// The words of `text`: the runs of bytes between any of `blanks`.
std::vector<std::string> SplitBlanks(std::string_view text, std::string_view blanks = " \t");

/// Entries of the list file at `path`, read once from start to end. An error when the file cannot
/// be opened; a read error after that ends the reading with the entries read so far. A file that
/// is not a regular file (directory, pipe, device) has no entries.
struct ListFile {
  std::vector<std::string> entries;
  Status error;
};
ListFile ReadList(const std::string& path);

}  // namespace apputil
