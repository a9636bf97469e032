/*
 * Runs the ownership lookup against a small root directory and package store built on disk. Host
 * lays out both trees, opens them and reads the aliases; most tests then follow the same route as
 * a caller, from a manifest through the conflict paths and FindOwners to Conflicts. The entries in
 * Host are chosen so that each special case of the lookup shows as a path that is reported or is
 * missing from the expected lists, so a change to Host can alter what several tests expect.
 */
#include "deploy/owners.h"

#include <gtest/gtest.h>

#include "deploy/admin_test_util.h"
#include "deploy/test_util.h"

namespace deploy {
namespace {

using namespace fixture;

// A host with a merged /usr, dpkg's lists (one multiarch, one with a line too long to be a
// path, one without a final line feed) and a store of three applications beside "app".
struct Host {
  // Declared before the descriptors, so it is destroyed after them.
  TempDir dir;
  apputil::UniqueFd root, store;
  Aliases aliases;

  Host() {
    dir.Write("root/usr/lib/.keep", "");
    Link(dir, "root/lib", "usr/lib");
    Link(dir, "root/sbin", "/usr/sbin");
    Link(dir, "root/up", "../elsewhere");
    const std::string info = "root/var/lib/dpkg/info/";
    dir.Write(info + "libfoo1:amd64.list",
              "/.\n/lib\n/lib/x86_64-linux-gnu\n/lib/x86_64-linux-gnu/libfoo.so.1\n");
    dir.Write(info + "libfoo1:amd64.md5sums", "0 usr/share/not-a-list\n");
    // The long line has 5001 bytes with its slash, over kMaxListLine, and must be dropped without
    // losing the line after it. The last path ends at the end of the file with no line feed.
    dir.Write(info + "base-files.list", "/.\n/usr\n/usr/bin\n/usr/share\n/" +
                                            std::string(5000, 'x') +
                                            "\n/usr/share/after-long\n"
                                            "/usr/share/no-line-feed");
    // The list uses the link's name while the package below ships usr/sbin/tool; they meet as
    // /usr/sbin/tool.
    dir.Write(info + "sbin-tool.list", "/sbin/tool\n");
    StoreManifest(dir, "store", "app", {FileLine("usr/bin/mine", "m")});
    // The file "installer" lies at the package's root and so is not shipped. The package under
    // test has one too, and the two must not conflict.
    StoreManifest(dir, "store", "other",
                  {DirLine("usr"), DirLine("usr/bin"), LinkLine("usr/bin/other", "o"),
                   FileLine("usr/bin/tool", "t", "755"), FileLine("installer", "elf")});
    // The paths in this package and in the work area below are shipped by "app" as well, so a
    // conflict on either would show that StoreApps had let the directory through.
    StoreManifest(dir, "store", "other.previous", {FileLine("usr/share/previous", "p")});
    StoreManifest(dir, "store", ".deploy.Ab12Cd", {FileLine("usr/share/work", "w")});
    // Fails to parse, which must leave a line in unread without stopping the search of the other
    // applications.
    dir.Write("store/broken/MANIFEST", "app broken\n");
    root = testing::OpenDir(dir / "root");
    store = testing::OpenDir(dir / "store");
    // Read last, since the links must exist by then.
    aliases = Aliases::Read(root.Get());
  }
};

TEST(Aliases, MergedUsrLinksLeadDirectoriesOnTheWayNotTheLastElement) {
  Host h;
  struct Case {
    const char* path;
    const char* canonical;
  } cases[] = {
      {"/lib/x86_64-linux-gnu/libfoo.so.1", "/usr/lib/x86_64-linux-gnu/libfoo.so.1"},
      {"/sbin/tool", "/usr/sbin/tool"},  // absolute link text
      {"/lib", "/lib"},                  // the link itself
      {"/up/x", "/up/x"},                // a link that climbs is no alias
      {"/usr/lib/x", "/usr/lib/x"},
      {"/library/x", "/library/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.aliases.Canonical(c.path), c.canonical) << c.path;
}

TEST(StoreApps, ApplicationsOnlyNotPreviousPackagesOrWorkAreas) {
  Host h;
  // "broken" is listed because StoreApps looks at names and directories and does not open the
  // MANIFEST.
  EXPECT_EQ(StoreApps(h.store.Get()), (std::vector<std::string>{"app", "broken", "other"}));
}

// The package "app" ships files and links that dpkg or another application lists, or not.
TEST(Conflicts, FilesAndLinksOthersListAreRefusedDirectoriesAreShared) {
  Host h;
  const Manifest m = MakeManifest(
      "app",
      {DirLine("usr"), DirLine("usr/bin"), FileLine("usr/bin/mine", "m"),
       LinkLine("usr/bin/other", "x"), FileLine("usr/bin/tool", "t2", "755"),
       FileLine("usr/lib/x86_64-linux-gnu/libfoo.so.1", "lib"), FileLine("installer", "e"),
       FileLine("usr/sbin/tool", "s"), FileLine("usr/share/after-long", "a"),
       FileLine("usr/share/no-line-feed", "n"), FileLine("usr/share/previous", "p"),
       FileLine("usr/share/work", "w"), FileLine("usr/share/bin", "b"), ConfLine("usr/share/bin")});
  const Owners owners =
      FindOwners(h.root.Get(), h.store.Get(), "app", ConflictPaths(m, h.aliases), h.aliases);
  std::vector<std::string> texts;
  // The texts follow the order of the manifest above, not the order in which owners were found.
  for (const Conflict& c : Conflicts(m, owners, h.aliases)) texts.push_back(ConflictText(c));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "/usr/bin/other belongs to the application other; "
                       "--force-overwrite installs over it",
                       "/usr/bin/tool belongs to the application other; "
                       "--force-overwrite installs over it",
                       "/usr/lib/x86_64-linux-gnu/libfoo.so.1 belongs to the Debian "
                       "package libfoo1:amd64; --force-overwrite installs over it",
                       "/usr/sbin/tool belongs to the Debian package sbin-tool; "
                       "--force-overwrite installs over it",
                       "/usr/share/after-long belongs to the Debian package base-files; "
                       "--force-overwrite installs over it",
                       "/usr/share/no-line-feed belongs to the Debian package base-files; "
                       "--force-overwrite installs over it",
                   }));
  // Only the paths asked about are kept, whatever the lists hold.
  EXPECT_EQ(owners.of.size(), 6u);
  EXPECT_EQ(owners.unread, (std::vector<std::string>{
                               "parse broken/MANIFEST:2: the header needs lines app, version "
                               "and arch"}));
}

// An update of "app" asks only about what its installed version did not ship already: those
// paths were settled when it came (refused, or installed over with --force-overwrite).
TEST(Conflicts, WhatTheInstalledVersionShipsIsNoConflict) {
  Host h;
  // Ships two of the three contested paths, so that an update is left with /usr/sbin/tool alone.
  const Manifest installed = MakeManifest(
      "app", {DirLine("usr"), DirLine("usr/bin"), FileLine("usr/bin/tool", "t1", "755"),
              FileLine("usr/lib/x86_64-linux-gnu/libfoo.so.1", "lib")});
  struct Case {
    const char* why;
    Manifest before;
    std::vector<std::string> refused;
  } cases[] = {
      {"a first install",
       Manifest{},
       {"/usr/bin/tool", "/usr/lib/x86_64-linux-gnu/libfoo.so.1", "/usr/sbin/tool"}},
      {"an update: only the new path", installed, {"/usr/sbin/tool"}},
  };
  const Manifest m = MakeManifest(
      "app",
      {DirLine("usr"), DirLine("usr/bin"), FileLine("usr/bin/tool", "t2", "755"),
       // named through the merged /usr's link, as the installed version named it not
       FileLine("lib/x86_64-linux-gnu/libfoo.so.1", "lib2"), FileLine("usr/sbin/tool", "s")});
  for (const Case& c : cases) {
    // Conflicts still goes through the whole of m below; what narrows the result is that
    // FindOwners was asked about fewer paths.
    const std::set<std::string> asked = NewConflictPaths(m, c.before, h.aliases);
    const Owners owners = FindOwners(h.root.Get(), h.store.Get(), "app", asked, h.aliases);
    std::vector<std::string> refused;
    for (const Conflict& k : Conflicts(m, owners, h.aliases)) {
      // A conflict keeps the package's spelling, here /lib/x86_64-linux-gnu/libfoo.so.1, so it is
      // made canonical before it is compared with the expected path.
      refused.push_back(h.aliases.Canonical(k.path));
    }
    EXPECT_EQ(refused, c.refused) << c.why;
  }
}

TEST(Conflicts, TextEscapesWhatTheListsAndTheStoreName) {
  // Control bytes and a byte that is not UTF-8 must come out as visible backslash text, in the
  // path and in the owner's name alike.
  EXPECT_EQ(ConflictText({"/usr/share/\x1b[2Jx\n", {Owner::Kind::kDebian, "pkg\xff"}}),
            "/usr/share/\\x1b[2Jx\\x0a belongs to the Debian package pkg\\xff; "
            "--force-overwrite installs over it");
}

TEST(FindOwners, NoDpkgDatabaseAndNoStoreOwnNothing) {
  TempDir dir;
  dir.Write("root/usr/bin/x", "");
  apputil::UniqueFd root = testing::OpenDir(dir / "root");
  // The missing info directory gives ENOENT, which is not an unread list, and a store of -1 is not
  // searched.
  const Owners owners = FindOwners(root.Get(), -1, "app", {"/usr/bin/x"}, Aliases{});
  EXPECT_TRUE(owners.of.empty());
  EXPECT_TRUE(owners.unread.empty());
}

TEST(FindOwners, DirectoriesMayHaveManyOwners) {
  Host h;
  // Asks for a directory directly, which ConflictPaths would have left out.
  const Owners owners = FindOwners(h.root.Get(), h.store.Get(), "app", {"/usr/bin"}, h.aliases);
  EXPECT_EQ(owners.Of("/usr/bin", h.aliases),
            (std::vector<Owner>{{Owner::Kind::kDebian, "base-files"},
                                {Owner::Kind::kApplication, "other"}}));
}

TEST(ReadStoreManifest, BoundedAndNeverThroughALink) {
  Host h;
  Manifest m;
  // One byte over the limit. The error expected is the one from reading, so the size is refused
  // before the text is parsed.
  h.dir.Write("store/big/MANIFEST", std::string(kMaxManifest + 1, '\n'));
  auto err = ReadStoreManifest(h.store.Get(), "big", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "read big/MANIFEST: longer than 16 MiB");
  h.dir.Write("store/linked/.keep", "");
  // The link leads to a well-formed MANIFEST, so the failure comes from the link itself and not
  // from what it points to.
  Link(h.dir, "store/linked/MANIFEST", "../other/MANIFEST");
  err = ReadStoreManifest(h.store.Get(), "linked", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->op, "open");
  EXPECT_EQ(err->path, "linked/MANIFEST");
  // An empty status means success; the same file that was refused through the link is read under
  // its own name.
  EXPECT_FALSE(ReadStoreManifest(h.store.Get(), "other", m));
  EXPECT_EQ(m.app, "other");
}

}  // namespace
}  // namespace deploy
