/*
 * Checks on temporary trees which files are removed and, just as much, which stay. Each case that
 * must stay differs from a removable one in a single respect: its content, its type or its place
 * in the MANIFEST.
 */
#include "deploy/conffile_decision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deploy/admin_test_util.h"
#include "deploy/test_util.h"

namespace deploy {
namespace {

TEST(StaysDeleted, Text) {
  EXPECT_EQ(StaysDeletedText("/etc/app.conf"), "/etc/app.conf stays deleted, as this host left it");
  // The escape byte comes out as visible text, while the printable characters after it are kept as
  // they are.
  EXPECT_EQ(StaysDeletedText("/etc/\x1b[31m"),
            "/etc/\\x1b[31m stays deleted, as this host left it");
}

// Only a regular file holding exactly the given bytes goes: the installer's copy of a
// configuration file the host had deleted, a .dist a newer version left.
TEST(RemoveIfHolds, RemovesOnlyThoseBytes) {
  TempDir dir;
  const std::string fresh = Sha256Hex("level = 1\n");
  dir.Write("etc/ours", "level = 1\n");
  dir.Write("etc/theirs", "level = 2\n");
  // The same bytes as "ours", reached through etc/link: if the link were followed, the sum would
  // match and the call would report a removal.
  dir.Write("target", "level = 1\n");
  fixture::Link(dir, "etc/link", "../target");
  apputil::UniqueFd etc = testing::OpenDir(dir / "etc");
  for (auto [name, removed] :
       {std::pair{"ours", true}, {"theirs", false}, {"link", false}, {"gone", false}}) {
    auto r = RemoveIfHolds(etc.Get(), name, fresh, std::string("/etc/") + name);
    EXPECT_FALSE(r.error) << name;
    EXPECT_EQ(r.value, removed) << name;
    // symlink_status looks at the link itself, not at its target. "gone" needs its own condition:
    // it is not removed, yet it does not exist either.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / "etc" + "/" + name)),
              !removed && std::string(name) != "gone")
        << name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "target"));
}

TEST(RemoveNewerDists, TheNewerVersionsDistFilesWhereTheyStillHoldIt) {
  TempDir dir;
  const Manifest newer = fixture::MakeManifest(
      "app", {fixture::FileLine("etc/a.conf", "a2"), fixture::ConfLine("etc/a.conf"),
              fixture::FileLine("etc/b.conf", "b2"), fixture::ConfLine("etc/b.conf"),
              fixture::FileLine("etc/c.conf", "c2"), fixture::ConfLine("etc/c.conf"),
              fixture::FileLine("etc/d", "d2"), fixture::ConfLine("etc/d"),
              fixture::FileLine("usr/bin/app", "v2")});
  // Of the three .dist files just this one may go. The one for b.conf has other content, and the
  // one for usr/bin/app matches its sum but belongs to no configuration file. c.conf and d have
  // none, which must not count as a failure.
  dir.Write("root/etc/a.conf.dist", "a2");
  dir.Write("root/etc/b.conf.dist", "the host's own");
  dir.Write("root/usr/bin/app.dist", "v2");
  apputil::UniqueFd root = testing::OpenDir(dir / "root");
  std::vector<std::string> failed;
  EXPECT_EQ(RemoveNewerDists(root.Get(), newer, failed),
            std::vector<std::string>{"/etc/a.conf.dist"});
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "root/etc/b.conf.dist"));
  EXPECT_TRUE(std::filesystem::exists(dir / "root/usr/bin/app.dist"));
}

}  // namespace
}  // namespace deploy
