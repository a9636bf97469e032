/*
 * Compares the lexical path functions with literal results; the paths are plain text, and nothing
 * has to exist on disk.
 */
#include "apputil/path.h"

#include <gtest/gtest.h>

namespace apputil {
namespace {

TEST(PathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//usr///bin/", "/usr/bin"},
      {"/usr/./bin/.", "/usr/bin"},
      {"/usr/lib/../bin", "/usr/bin"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"a/../..", ".."},
      {"../a/./b", "../a/b"},
      {"./", "."},
      {"opt/pkg/demo/", "opt/pkg/demo"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(PathClean(in), want);
  }
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(PathJoin("/", "usr"), "/usr");
  EXPECT_EQ(PathJoin("/opt/pkg/demo", "usr/bin/tool"), "/opt/pkg/demo/usr/bin/tool");
  // Joining comes before cleaning, so ".." in the second element takes away the end of the first:
  // "/usr/lib/../bin/x" loses "lib/..".
  EXPECT_EQ(PathJoin("/usr/lib", "../bin/x"), "/usr/bin/x");
  EXPECT_EQ(PathJoin("", "a//b"), "a/b");
  EXPECT_EQ(PathJoin("", ""), "");

  EXPECT_EQ(PathDir("installer"), ".");
  // Cleaning turns the "./" before the slash into ".", the same directory a bare name gives.
  EXPECT_EQ(PathDir("./installer"), ".");
  EXPECT_EQ(PathDir("/installer"), "/");
  EXPECT_EQ(PathDir("/opt/pkg/demo/installer"), "/opt/pkg/demo");
  EXPECT_EQ(PathDir("../demo//installer"), "../demo");

  EXPECT_EQ(PathBase("/opt/pkg/demo"), "demo");
  EXPECT_EQ(PathBase("/opt/pkg/demo/"), "demo");
  EXPECT_EQ(PathBase("/"), "/");
}

}  // namespace
}  // namespace apputil
