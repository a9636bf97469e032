/*
 * Runs plans and removals against a small fake host in a temporary directory. Host builds the
 * tree, the dpkg list and the store, and a test then changes something before or after calling
 * Plan, depending on which pass has to notice it. The results are checked in three ways: the
 * plan's steps, the lines it says or the failures execution reports, and the paths left on disk.
 * The shared expectations kOthers, kKeptShared and kKeptCommon hold for the untouched host, so a
 * case lists only what differs from it.
 */
#include "deploy/removal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "deploy/admin_test_util.h"
#include "deploy/test_util.h"

namespace deploy {
namespace {

using namespace fixture;

// "app" installed on a host where a Debian package owns one of its files (it was installed over
// it) and the application "other" shares a file and a directory with it.
struct Host {
  // Declared first and so destroyed last, after the descriptors opened inside it are closed.
  TempDir dir;
  // The manifest covers the special cases together: a configuration file, entries directly under
  // "/" (etc, opt, share, usr), links, nested directories, and files that others own. Its order
  // matters, because the plan's file steps and messages follow it.
  Manifest m =
      MakeManifest("app", {DirLine("etc"), FileLine("etc/app.conf", "level = 1\n"),
                           ConfLine("etc/app.conf"), DirLine("opt"), FileLine("opt/top", "t"),
                           LinkLine("share", "usr/share"), DirLine("usr"), DirLine("usr/bin"),
                           FileLine("usr/bin/app", "v1", "755"), LinkLine("usr/bin/link", "app"),
                           DirLine("usr/lib"), FileLine("usr/lib/libshared.so.1", "lib"),
                           DirLine("usr/share"), DirLine("usr/share/app"),
                           DirLine("usr/share/app/doc"), FileLine("usr/share/app/doc/README", "r"),
                           FileLine("usr/share/common", "c"), FileLine("installer", "elf")});
  apputil::UniqueFd root, store;
  Aliases aliases;

  Host() {
    dir.Write("root/etc/app.conf", "level = 1\n");
    // Differs from the shipped text on purpose: a .dist goes whatever it holds.
    dir.Write("root/etc/app.conf.dist", "level = 0\n");
    dir.Write("root/etc/passwd", "root\n");
    dir.Write("root/opt/top", "t");
    Link(dir, "root/share", "usr/share");
    dir.Write("root/usr/bin/app", "v1", 0755);
    Link(dir, "root/usr/bin/link", "app");
    dir.Write("root/usr/lib/libshared.so.1", "lib");
    dir.Write("root/usr/share/app/doc/README", "r");
    dir.Write("root/usr/share/common", "c");
    dir.Write("root/usr/local/uninstall/app", "/usr/bin/app\n");
    dir.Write("root/usr/local/version/app", "1.0");
    // The owner's name in the messages, libshared1:amd64, is this file's name without ".list". The
    // list names /usr/lib as well, so that directory gets no step.
    dir.Write("root/var/lib/dpkg/info/libshared1:amd64.list",
              "/usr/lib\n/usr/lib/libshared.so.1\n");
    StoreManifest(dir, "store", "app", {});
    // Claims /usr/bin but not /usr/share. The first therefore gets no step, while the second gets
    // one and stays only because /usr/share/common is still in it.
    StoreManifest(dir, "store", "other",
                  {DirLine("usr"), DirLine("usr/bin"), FileLine("usr/share/common", "c")});
    // No manifest here lists this file; it has to survive because no step names it.
    dir.Write("root/usr/bin/other", "o");
    root = testing::OpenDir(dir / "root");
    store = testing::OpenDir(dir / "store");
  }

  // Reads the disk as it is at the call, so a change the plan should see must be made before it.
  RemovalPlan Plan(bool purge) const {
    const Owners owners =
        FindOwners(root.Get(), store.Get(), "app", RemovalPaths(m, aliases), aliases);
    return PlanRemoval(root.Get(), "app", m, owners, aliases, purge);
  }

  // Every path below the root, sorted.
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    // The iterator does not descend into linked directories, so /share appears once, as a link,
    // and the files of usr/share are not listed a second time below it.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "root"))
      out.push_back(e.path().string().substr((dir / "root").size()));
    // Directory iteration has no fixed order, so the paths are sorted to compare with With().
    std::sort(out.begin(), out.end());
    return out;
  }
};

// What remains after removing the app from the untouched host. /opt and /share are the app's own
// entries but lie directly under "/", so they stay.
const std::vector<std::string> kOthers = {"/etc",
                                          "/etc/passwd",
                                          "/opt",
                                          "/share",
                                          "/usr",
                                          "/usr/bin",
                                          "/usr/bin/other",
                                          "/usr/lib",
                                          "/usr/lib/libshared.so.1",
                                          "/usr/local",
                                          "/usr/local/uninstall",
                                          "/usr/local/version",
                                          "/usr/share",
                                          "/usr/share/common",
                                          "/var",
                                          "/var/lib",
                                          "/var/lib/dpkg",
                                          "/var/lib/dpkg/info",
                                          "/var/lib/dpkg/info/libshared1:amd64.list"};

// Sorts after appending, so the extra paths can be given in whatever order reads best.
std::vector<std::string> With(std::vector<std::string> paths,
                              const std::vector<std::string>& more) {
  paths.insert(paths.end(), more.begin(), more.end());
  std::sort(paths.begin(), paths.end());
  return paths;
}

const std::string kKeptShared =
    "kept /usr/lib/libshared.so.1: it belongs to the Debian package libshared1:amd64";
const std::string kKeptCommon = "kept /usr/share/common: it belongs to the application other";

// What the host did after the install, and what a removal leaves and says.
TEST(Removal, TakesWhatStillHoldsThePackagesBytesAndNothingOthersOwn) {
  // The changes are plain function pointers, so the lambdas capture nothing and get the directory
  // as an argument. The lines in `said` must stand in manifest order: etc/app.conf, then usr/bin,
  // then the two shared files.
  struct Case {
    const char* name;
    void (*change)(const TempDir&);
    bool purge;
    std::vector<std::string> left;  // beyond kOthers
    std::vector<std::string> said;
  } cases[] = {
      {"as installed", [](const TempDir&) {}, false, {}, {kKeptShared, kKeptCommon}},
      {"configuration edited",
       [](const TempDir& d) { d.Write("root/etc/app.conf", "level = 2\n"); },
       false,
       {"/etc/app.conf"},
       {"kept the local /etc/app.conf (edited); --purge removes it", kKeptShared, kKeptCommon}},
      {"configuration edited, purged",
       [](const TempDir& d) { d.Write("root/etc/app.conf", "level = 2\n"); },
       true,
       {},
       {kKeptShared, kKeptCommon}},
      {"a program changed",
       [](const TempDir& d) { d.Write("root/usr/bin/app", "patched", 0755); },
       false,
       {"/usr/bin/app"},
       {"kept /usr/bin/app (changed since it was installed)", kKeptShared, kKeptCommon}},
      {"a link repointed",
       [](const TempDir& d) {
         // The old link goes first, since making a symbolic link does not replace an existing
         // name.
         unlink((d / "root/usr/bin/link").c_str());
         Link(d, "root/usr/bin/link", "other");
       },
       false,
       {"/usr/bin/link"},
       {"kept /usr/bin/link (changed since it was installed)", kKeptShared, kKeptCommon}},
      {"a file of the host's in a shipped directory",
       [](const TempDir& d) { d.Write("root/usr/share/app/notes", "mine"); },
       false,
       {"/usr/share/app", "/usr/share/app/notes"},
       {kKeptShared, kKeptCommon}},
      {"already gone in part",
       [](const TempDir& d) {
         // README's directory is now missing, which Look treats as absent, so nothing is said
         // about it. The .dist still goes although its configuration file is gone.
         std::filesystem::remove_all(d / "root/usr/share/app");
         unlink((d / "root/etc/app.conf").c_str());
       },
       false,
       {},
       {kKeptShared, kKeptCommon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, because a removal uses up the tree.
    Host h;
    c.change(h.dir);
    const RemovalPlan plan = h.Plan(c.purge);
    EXPECT_EQ(plan.said, c.said);
    const RemovalDone done = ExecuteRemoval(h.root.Get(), plan);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(done.failed.empty()) << done.failed.front();
    EXPECT_EQ(h.Left(), With(kOthers, c.left));
  }
}

TEST(Removal, PlanOrderFilesDistsDirectoriesDeepestFirstThenRecords) {
  Host h;
  std::vector<std::string> order;
  // Puts the kind before the path, as in "d/usr/share", so one comparison covers kind, path and
  // order.
  for (const Removal& r : h.Plan(false).steps) order.push_back(std::string(1, r.kind) + r.path);
  // /usr/bin and /usr/lib are missing because others own them, and /etc, /opt, /share and /usr
  // because they lie directly under "/".
  EXPECT_EQ(order, (std::vector<std::string>{
                       "f/etc/app.conf", "f/opt/top", "f/usr/bin/app", "l/usr/bin/link",
                       "f/usr/share/app/doc/README", "x/etc/app.conf.dist", "d/usr/share/app/doc",
                       "d/usr/share/app", "d/usr/share", "x/usr/local/uninstall/app",
                       "x/usr/local/version/app"}));
}

// Between the plan and its execution the host writes over a file: it is kept, and said so.
TEST(Removal, AFileChangedAfterThePlanIsKept) {
  Host h;
  const RemovalPlan plan = h.Plan(false);
  // Same kind, other bytes: only hashing the content again can notice this one.
  h.dir.Write("root/usr/bin/app", "new bytes", 0755);
  unlink((h.dir / "root/usr/bin/link").c_str());
  // A regular file holding exactly the old link's text, so its hash equals the step's and only the
  // check of the kind keeps it. The link is unlinked first so that the write does not go through
  // it.
  h.dir.Write("root/usr/bin/link", "app");
  const RemovalDone done = ExecuteRemoval(h.root.Get(), plan);
  EXPECT_EQ(done.failed,
            (std::vector<std::string>{"/usr/bin/app changed while it was being removed; kept",
                                      "/usr/bin/link changed while it was being removed; kept"}));
  EXPECT_EQ(h.Left(), With(kOthers, {"/usr/bin/app", "/usr/bin/link"}));
  // The two refusals did not stop the run: later steps, down to the emptied directory, were still
  // carried out.
  EXPECT_NE(std::find(done.removed.begin(), done.removed.end(), "/usr/share/app"),
            done.removed.end());
}

// A link another user put where a shipped directory was is not followed: what it leads to stays.
TEST(Removal, NeverFollowsAnotherUsersLinkOnTheWay) {
  Host h;
  std::filesystem::remove_all(h.dir / "root/usr/share/app");
  // Holds the same "r" as the package's README. If the link were followed, the hash would match
  // and this file would be removed.
  h.dir.Write("root/srv/doc/README", "r");
  // Relative to /usr/share, so it leads to the srv directory inside the test root.
  Link(h.dir, "root/usr/share/app", "../../srv");
  // Only root can give the link to another user; run as anyone else, the test expects the same
  // outcome with the link still its own.
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((h.dir / "root/usr/share/app").c_str(), 65534, 65534), 0);
  }
  const RemovalPlan plan = h.Plan(true);
  // The refusal is neither ENOENT nor ENOTDIR, so the file is reported as kept instead of passing
  // for one already gone.
  EXPECT_EQ(plan.said, (std::vector<std::string>{
                           kKeptShared,
                           "kept /usr/share/app/doc/README: open /usr/share/app/doc: too "
                           "many levels of symbolic links",
                           kKeptCommon}));
  ExecuteRemoval(h.root.Get(), plan);
  EXPECT_TRUE(std::filesystem::exists(h.dir / "root/srv/doc/README"));
  // The plan's 'd' step for this path finds a link where it expects a directory and leaves it.
  EXPECT_TRUE(std::filesystem::is_symlink(h.dir / "root/usr/share/app"));
}

}  // namespace
}  // namespace deploy
