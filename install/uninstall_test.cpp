#include "install/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../tests/temp_dir.h"

namespace install {
namespace {

TEST(UninstallTest, FirstRecordOfTheRunEmptiesTheList) {
  TempDir dir;
  UninstallList list(dir.Write("demo", "/from/the/last/run\n"));
  EXPECT_FALSE(list.Record("/usr/bin/tool"));
  EXPECT_EQ(ReadFile(list.Path()), "/usr/bin/tool\n");  // on disk after each record
  EXPECT_FALSE(list.Record("/etc/demo.conf"));
  EXPECT_EQ(ReadFile(list.Path()), "/usr/bin/tool\n/etc/demo.conf\n");

  UninstallList next(dir / "other");  // a later run starts the list again, creating it if missing
  EXPECT_FALSE(next.Record("/a"));
  EXPECT_EQ(ReadFile(next.Path()), "/a\n");
}

TEST(UninstallTest, UnopenableListIsAnError) {
  TempDir dir;
  UninstallList list(dir / "missing/demo");
  auto err = list.Record("/usr/bin/tool");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "open " + list.Path() + ": no such file or directory");
  // The first record that can be made still empties the list.
  dir.Write("missing/demo", "/from/the/last/run\n");
  EXPECT_FALSE(list.Record("/usr/bin/tool"));
  EXPECT_EQ(ReadFile(list.Path()), "/usr/bin/tool\n");
}

TEST(UninstallTest, CheckFindsWhatOpeningWouldGive) {
  TempDir dir;
  const std::string file = dir.Write("file", "keep\n");
  std::filesystem::create_directory(dir / "list-is-dir");
  const struct {
    std::string list;
    std::string error;  // "" for none
  } cases[] = {
      {file, ""},
      {dir / "missing", ""},  // can be created
      {dir / "no-dir/demo", "no such file or directory"},
      {file + "/demo", "not a directory"},
      {dir / "list-is-dir", "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto err = UninstallList(c.list).Check();
    EXPECT_EQ(err ? err->Text() : "", c.error.empty() ? "" : "open " + c.list + ": " + c.error);
  }
  EXPECT_EQ(ReadFile(file), "keep\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace install
