/*
 * Checks, on real files in a temporary directory, which names the backup hands to tar and which
 * remains of unfinished runs are cleared away. The first test compares the result of ArchiveNames
 * for one pattern at a time; the second fills a work directory, runs RemoveLeftovers once and
 * looks at what is still there.
 */
#include "install/backup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../tests/temp_dir.h"

namespace install {
namespace {

TEST(BackupTest, LinksToDirectoriesAreFollowedOnlyWhenRootOwnsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  TempDir dir;
  const std::string data = dir / "data";  // the place a link leads to
  dir.Write("data/demo.conf", "x");
  dir.Write("a.conf", "a");
  dir.Write("b.conf", "b");
  ASSERT_EQ(symlink(data.c_str(), (dir / "root-link").c_str()), 0);
  ASSERT_EQ(symlink(data.c_str(), (dir / "user-link").c_str()), 0);
  // lchown changes the owner of the link itself, not of the directory it leads to, so the two
  // links differ in nothing but their owner.
  ASSERT_EQ(lchown((dir / "user-link").c_str(), 1000, 1000), 0);
  ASSERT_EQ(symlink((dir / "root-link").c_str(), (dir / "chain-root").c_str()), 0);
  // This link belongs to root, but the next one on the way belongs to uid 1000: one such link is
  // enough for the name to stay as given.
  ASSERT_EQ(symlink((dir / "user-link").c_str(), (dir / "chain-user").c_str()), 0);
  ASSERT_EQ(symlink((dir / "a.conf").c_str(), (dir / "file-link").c_str()), 0);
  const struct {
    std::string pattern;
    std::vector<std::string> names;
  } cases[] = {
      {dir / "data", {dir / "data"}},
      {dir / "root-link", {data}},
      {dir / "user-link", {dir / "user-link"}},
      {dir / "chain-root", {data}},
      {dir / "chain-user", {dir / "chain-user"}},
      {dir / "file-link", {dir / "file-link"}},  // archived as a link
      {dir / "*.conf", {dir / "a.conf", dir / "b.conf"}},
      {dir / "none*", {dir / "none*"}},  // tar reports it; the archive is read back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ArchiveNames({c.pattern}), c.names);
  }
}

TEST(BackupTest, LeftoversOfThisArchiveOnlyAreRemoved) {
  TempDir dir;
  const char* removed[] = {"app-config-demo.bz2-20240131235959", "app-config-demo.bz2-unpacked"};
  const char* kept[] = {
      "app-config-demo.bz2",
      "app-config-demo.bz2-2024013123595",          // 13 digits
      "app-config-demo.bz2-2024013123595x",         // not a digit
      "app-config-demo.bz2-202401312359590",        // 15 digits
      "app-config-demo.bz2.failed-20240131235959",  // set aside for the administrator
      "app-config-other.bz2-20240131235959",        // another application's
      "app-config-other.bz2-unpacked",
      "json-demo",
  };
  dir.Write("work/app-config-demo.bz2-20240131235959", "");
  // The file inside makes the unpacked copy a directory that is not empty, so a plain unlink or
  // rmdir of it would fail.
  dir.Write("work/app-config-demo.bz2-unpacked/etc/demo.conf", "");  // a restore cut short
  for (const char* name : kept) dir.Write(std::string("work/") + name, "");
  Context ctx;
  ctx.backup_name = "app-config-demo.bz2";
  // A Status converts to true when it holds an error. RemoveLeftovers lists the directory through
  // ctx.work and returns silently when it cannot, so opening must succeed first.
  ASSERT_FALSE(OpenWorkDir(ctx, dir / "work"));
  RemoveLeftovers(ctx);
  for (const char* name : removed)
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string("work/") + name))) << name;
  for (const char* name : kept)
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string("work/") + name))) << name;
}

}  // namespace
}  // namespace install
