/*
 * Checks how list text becomes paths, first as patterns alone, then through to the names found on
 * disk. The first test needs no files; the second fills a temporary directory and passes raw
 * content through splitting and globbing together. Results are compared as ordered vectors, so a
 * change of order fails too.
 */
#include "apputil/backlist.h"

#include <gtest/gtest.h>

#include "../tests/temp_dir.h"

namespace apputil {
namespace {

TEST(BackListTest, ListLinesGiveTheirWordsFromTheRoot) {
  using V = std::vector<std::string>;
  // The explicit length 8 in the NUL row keeps the byte after the NUL; built from the bare
  // literal, the string would end at "/etc/a" and count as an ordinary path.
  const struct {
    const char* name;
    V lines, patterns;
  } cases[] = {
      {"one path", {"/etc/demo.conf"}, {"/etc/demo.conf"}},
      {"blank lines skipped", {"", "   ", "\t\v\f\r", "/a"}, {"/a"}},
      {"several words, trailing blanks dropped", {" /a  /b\t", "/c "}, {"/a", "/b", "/c"}},
      {"relative from the root", {"etc/demo.d/*.conf"}, {"/etc/demo.d/*.conf"}},
      {"pattern kept as written", {"/etc/[ab]*"}, {"/etc/[ab]*"}},
      {"word with a NUL byte left out", {std::string("/etc/a\0b", 8) + " /c"}, {"/c"}},
      {"options are paths", {"--to-command=sh"}, {"/--to-command=sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackListPatterns(c.lines), c.patterns);
  }
}

TEST(BackListTest, ContentGivesThePathsItsPatternsMatch) {
  TempDir dir;
  dir.Write("d/a.conf", "a");
  dir.Write("d/b.conf", "b");
  dir.Write("d/c.txt", "c");
  const std::string d = dir / "d";
  // The relative row drops the leading slash of `d`, and BackListPatterns has to put it back.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> paths;
  } cases[] = {
      {"pattern expanded, sorted", d + "/*.conf\n", {d + "/a.conf", d + "/b.conf"}},
      {"no match: the pattern itself", d + "/*.none", {d + "/*.none"}},
      {"words of a line, CR dropped",
       d + "/c.txt " + d + "/[a]*\r\n",
       {d + "/c.txt", d + "/a.conf"}},
      {"relative from the root", d.substr(1) + "/c.txt", {d + "/c.txt"}},
      {"blank lines name nothing", "\n \t\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackListPaths(c.content), c.paths);
  }
}

}  // namespace
}  // namespace apputil
