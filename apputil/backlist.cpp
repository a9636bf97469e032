#include "apputil/backlist.h"

#include <glob.h>

#include "apputil/listfile.h"

namespace apputil {

std::vector<std::string> BackListPatterns(const std::vector<std::string>& lines) {
  std::vector<std::string> patterns;
  for (const std::string& entry : lines) {
    if (SplitBlanks(entry, " \t\n\v\f\r").empty()) continue;  // white space only
    // An entry may name several paths, and patterns, as a shell would read them.
    for (const std::string& word : SplitBlanks(entry)) {
      // A path cut short at a NUL byte would name another path.
      if (word.find('\0') == std::string::npos)
        patterns.push_back(word[0] == '/' ? word : "/" + word);
    }
  }
  return patterns;
}

std::vector<std::string> ExpandPatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& pattern : patterns) {
    glob_t g{};
    if (glob(pattern.c_str(), GLOB_NOCHECK, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    } else {
      out.push_back(pattern);
    }
    globfree(&g);
  }
  return out;
}

std::vector<std::string> BackListPaths(std::string_view content) {
  return ExpandPatterns(BackListPatterns(SplitList(content)));
}

}  // namespace apputil
