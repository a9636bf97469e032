#include "install/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../tests/temp_dir.h"

namespace install {
namespace {

TEST(UninstallTest, RunsListReplacesTheEarlierOneWholeWhenCommitted) {
  TempDir dir;
  UninstallList list(dir.Write("demo", "/from/the/last/run\n"));
  EXPECT_FALSE(list.Record("/usr/bin/tool"));
  EXPECT_FALSE(list.Record("/etc/demo.conf"));
  // Until the run commits its list, the earlier one stands whole, and nothing else is there.
  EXPECT_EQ(ReadFile(list.Path()), "/from/the/last/run\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(list.Commit());
  EXPECT_EQ(ReadFile(list.Path()), "/usr/bin/tool\n/etc/demo.conf\n");
  EXPECT_EQ(std::filesystem::status(list.Path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644) & ~std::filesystem::perms(umask(umask(0))));
  EXPECT_FALSE(list.Record("/after/the/commit"));  // appended in place
  EXPECT_EQ(ReadFile(list.Path()), "/usr/bin/tool\n/etc/demo.conf\n/after/the/commit\n");

  UninstallList next(dir / "other");  // a later run starts the list again, creating it if missing
  EXPECT_FALSE(next.Record("/a"));
  EXPECT_FALSE(next.Commit());
  EXPECT_EQ(ReadFile(next.Path()), "/a\n");

  UninstallList idle(list.Path());  // a run that records nothing leaves the list as it is
  EXPECT_FALSE(idle.Commit());
  EXPECT_EQ(ReadFile(list.Path()), "/usr/bin/tool\n/etc/demo.conf\n/after/the/commit\n");
}

TEST(UninstallTest, UnopenableListIsAnError) {
  TempDir dir;
  UninstallList list(dir / "missing/demo");
  auto err = list.Record("/usr/bin/tool");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "open " + list.Path() + ": no such file or directory");
  // The first record that can be made still starts the list anew.
  dir.Write("missing/demo", "/from/the/last/run\n");
  EXPECT_FALSE(list.Record("/usr/bin/tool"));
  EXPECT_FALSE(list.Commit());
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
