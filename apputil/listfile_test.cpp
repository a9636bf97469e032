/*
 * Checks how list content is cut into entries, first on strings through SplitList, then through
 * ReadList, where a file that cannot be opened must be told apart from one without entries.
 */
#include "apputil/listfile.h"

#include <gtest/gtest.h>

#include "../tests/temp_dir.h"

namespace apputil {
namespace {

using Entries = std::vector<std::string>;

TEST(ListFileTest, SplitRules) {
  const std::string piece(kListPiece, 'x');
  // `content` is a std::string so that the nul case can give its length: 4 bytes in, a 3-byte
  // entry out. In the last case the CR goes before the line is cut; otherwise its 4097 bytes would
  // leave a second entry of just the CR.
  const struct {
    const char* name;
    std::string content;
    Entries want;
  } cases[] = {
      {"lf lines", "a\nb\n", {"a", "b"}},
      {"no final lf", "a\nb", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"cr kept unless before lf", "a\rb\r", {"a\rb\r"}},
      {"only one cr dropped", "a\r\r\n", {"a\r"}},
      {"empty lines skipped", "\n\na\n\r\n\nb", {"a", "b"}},
      {"blanks are entries", "  \n\t\n", {"  ", "\t"}},
      {"nul kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"exactly one piece", piece + "\n", {piece}},
      {"piece and remainder", piece + "yz\n", {piece, "yz"}},
      {"two whole pieces", piece + piece, {piece, piece}},
      {"cr before lf not counted", piece + "\r\n", {piece}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitList(c.content), c.want);
  }
}

TEST(ListFileTest, ReadsFileAndReportsOpenError) {
  TempDir dir;
  auto list = ReadList(dir.Write("kill_list", "daemon-a\n\ndaemon-b"));
  EXPECT_FALSE(list.error);
  EXPECT_EQ(list.entries, (Entries{"daemon-a", "daemon-b"}));

  auto missing = ReadList(dir / "nothing");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Text(), "open " + (dir / "nothing") + ": no such file or directory");
}

TEST(ListFileTest, DirectoryReadsAsEmpty) {
  TempDir dir;
  // A directory can be opened for reading, so no error is set; ReadList returns once fstat shows
  // it is not a regular file.
  auto list = ReadList(dir.path());
  EXPECT_FALSE(list.error);
  EXPECT_TRUE(list.entries.empty());
}

}  // namespace
}  // namespace apputil
