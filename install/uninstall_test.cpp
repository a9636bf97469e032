#include "install/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../tests/temp_dir.h"

namespace install {
namespace {

TEST(UninstallTest, FirstRecordOfTheRunEmptiesTheList) {
  TempDir dir;
  Context ctx;
  ctx.uninstall_file = dir.Write("demo", "/from/the/last/run\n");
  EXPECT_FALSE(record_install_file(ctx, "/usr/bin/tool"));
  EXPECT_FALSE(record_install_file(ctx, "/etc/demo.conf"));
  EXPECT_EQ(ReadFile(ctx.uninstall_file), "/usr/bin/tool\n/etc/demo.conf\n");

  Context next;  // a later run starts the list again, creating it when missing
  next.uninstall_file = dir / "other";
  EXPECT_FALSE(record_install_file(next, "/a"));
  EXPECT_EQ(ReadFile(next.uninstall_file), "/a\n");
}

TEST(UninstallTest, UnopenableListIsAnError) {
  TempDir dir;
  Context ctx;
  ctx.uninstall_file = dir / "missing/demo";
  auto err = record_install_file(ctx, "/usr/bin/tool");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "open " + ctx.uninstall_file + ": no such file or directory");
  EXPECT_TRUE(ctx.first_record);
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
    Context ctx;
    ctx.uninstall_file = c.list;
    auto err = CheckUninstallList(ctx);
    EXPECT_EQ(err ? err->Text() : "", c.error.empty() ? "" : "open " + c.list + ": " + c.error);
  }
  EXPECT_EQ(ReadFile(file), "keep\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace install
