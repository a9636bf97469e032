#pragma once

// Text from outside (names, paths, process names, program output) made safe to show on a
// terminal and to put into JSON: nothing it holds can move the cursor, change colours, end a
// line early or make a parser stop.

#include <string>
#include <string_view>

namespace apputil {

/// `text` with a backslash written as \\ and each control character (below 0x20, and 0x7f) and
/// each byte that is not part of valid UTF-8 written as \xNN (two lower-case hex digits); valid
/// UTF-8 sequences stay as they are. The result is valid UTF-8 and holds no control character.
std::string Escaped(std::string_view text);

/// As Escaped, but line feeds stay: program output shown line by line.
std::string EscapedLines(std::string_view text);

/// `text` as a JSON string literal, quotes included, after Escaped: always valid UTF-8 JSON.
std::string JsonQuoted(std::string_view text);

}  // namespace apputil
