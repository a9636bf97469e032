#pragma once

#include <string>
#include <string_view>
#include <vector>

// The configuration an application's "back_list" names, read as the installer reads it when it
// saves that configuration before an update: whoever else asks what the list names (deploy, when
// it keeps configuration) gets the same answer.

namespace apputil {

/// The paths and patterns that the "back_list" entries `lines` name, in order: each entry that
/// holds more than white space is split into words as a shell would; a relative word is taken
/// from "/", where it is restored; a word holding a NUL byte (it would name another path) is left
/// out.
std::vector<std::string> BackListPatterns(const std::vector<std::string>& lines);

/// The paths `patterns` name on this system, in order: each pattern's matches, sorted, or the
/// pattern itself when it matches nothing.
std::vector<std::string> ExpandPatterns(const std::vector<std::string>& patterns);

/// The paths the "back_list" content `content` names on this system: its entries (SplitList),
/// their patterns (BackListPatterns), expanded (ExpandPatterns).
std::vector<std::string> BackListPaths(std::string_view content);

}  // namespace apputil
