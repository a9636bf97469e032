/*
 * Checks the verification, the reports and the package store queries on real files in temporary
 * directories. Installed builds a MANIFEST and a tree that agrees with it; a test then alters the
 * tree or the expectation and compares the lines that Texts returns. The queries about shipped
 * paths use the same MANIFEST, or a small store of two applications.
 */
#include "deploy/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deploy/admin_test_util.h"
#include "deploy/test_util.h"

namespace deploy {
namespace {

using namespace fixture;

// The MANIFEST of an installed package, and a system tree that holds it as installed.
struct Installed {
  TempDir dir;
  // "etc/app.conf" has two lines, one with its sum and one marking it as a configuration file.
  // "installer" and "back_list" are listed but never written to the tree, so a check that took
  // them for shipped files would report them missing in every row.
  Manifest m = MakeManifest(
      "app", {DirLine("etc"), FileLine("etc/app.conf", "level = 1\n"), ConfLine("etc/app.conf"),
              DirLine("usr"), DirLine("usr/bin"), FileLine("usr/bin/app", "v1", "755"),
              LinkLine("usr/bin/link", "app"), DirLine("usr/share"),
              FileLine("usr/share/data", "d"), LinkLine("share", "usr/share"),
              FileLine("installer", "elf"), FileLine("back_list", "/etc/app.conf")});
  // The tree is made by the test process, so its own user and group stand in for root's and the
  // tests need no privileges.
  Expect expect{getuid(), getgid(), 022};
  apputil::UniqueFd root;

  Installed() {
    dir.Write("root/etc/app.conf", "level = 1\n");
    dir.Write("root/usr/bin/app", "v1", 0755);
    dir.Write("root/usr/share/data", "d");
    Link(dir, "root/usr/bin/link", "app");
    Link(dir, "root/share", "usr/share");
    // Opened last, because the writes above are what create the directory.
    root = testing::OpenDir(dir / "root");
  }
  // Verifies anew at each call, so it sees changes made to the tree or to `expect` after
  // construction.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Difference& d : VerifyShipped(root.Get(), m, expect))
      out.push_back(DifferenceText(d));
    return out;
  }
};

// One change to the installed tree per row, and the lines --verify gives for it.
TEST(VerifyShipped, EachChangeNamedOnce) {
  // The changes are lambdas without captures, which convert to plain function pointers; each gets
  // the tree it alters as its argument.
  struct Case {
    const char* name;
    void (*change)(const TempDir&);
    std::vector<std::string> lines;
  } cases[] = {
      {"as installed", [](const TempDir&) {}, {}},
      {"content",
       [](const TempDir& d) { d.Write("root/usr/bin/app", "v2", 0755); },
       {"changed /usr/bin/app: content"}},
      {"mode",
       [](const TempDir& d) { chmod((d / "root/usr/bin/app").c_str(), 0700); },
       {"changed /usr/bin/app: mode"}},
      {"content and mode",
       [](const TempDir& d) { d.Write("root/usr/bin/app", "v2", 0777); },
       {"changed /usr/bin/app: content, mode"}},
      {"a configuration file edited",
       [](const TempDir& d) { d.Write("root/etc/app.conf", "level = 2\n"); },
       {"changed /etc/app.conf: content (configuration file)"}},
      {"a configuration file deleted",
       [](const TempDir& d) { unlink((d / "root/etc/app.conf").c_str()); },
       {"missing /etc/app.conf (configuration file)"}},
      {"link text",
       [](const TempDir& d) {
         // The old link has to go first, as symlink fails on a name that exists.
         unlink((d / "root/usr/bin/link").c_str());
         Link(d, "root/usr/bin/link", "/etc/shadow");
       },
       {"changed /usr/bin/link: link text"}},
      {"a file where the link was",
       [](const TempDir& d) {
         unlink((d / "root/usr/bin/link").c_str());
         // The file holds the very bytes of the link's text, so nothing but its type gives it
         // away.
         d.Write("root/usr/bin/link", "app");
       },
       {"changed /usr/bin/link: link text"}},
      {"a link where the file was, never followed",
       [](const TempDir& d) {
         unlink((d / "root/usr/share/data").c_str());
         // The decoy holds the same "d" as the shipped file. A check that followed the link would
         // find matching content and report nothing.
         d.Write("root/elsewhere", "d");
         Link(d, "root/usr/share/data", "../../elsewhere");
       },
       {"changed /usr/share/data: content"}},
      {"a whole directory gone",
       [](const TempDir& d) { std::filesystem::remove_all(d / "root/usr/share"); },
       {"missing /usr/share", "missing /usr/share/data"}},
  };
  // In the last row /share is not reported although its target is gone, since a link is judged by
  // its text. The file below the removed directory is missing because its parent cannot be opened.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each row, so that no change carries over to the next.
    Installed in;
    c.change(in.dir);
    EXPECT_EQ(in.Texts(), c.lines);
  }
}

TEST(VerifyShipped, OwnerAndUmask) {
  Installed in;
  // No file in the tree has this user, so all files and links differ. The directories stay out of
  // the list because their owners are not compared.
  in.expect.uid = in.expect.uid + 1;
  EXPECT_EQ(in.Texts(),
            (std::vector<std::string>{"changed /etc/app.conf: owner (configuration file)",
                                      "changed /usr/bin/app: owner", "changed /usr/bin/link: owner",
                                      "changed /usr/share/data: owner", "changed /share: owner"}));
  // The installer writes under its umask: a 0755 file is 0750 under 027.
  Installed masked;
  // The tree's files have modes 0644 and 0755, while 027 makes the check expect 0640 and 0750.
  // Links have no mode check and are absent from the list.
  masked.expect.umask = 027;
  EXPECT_EQ(masked.Texts(), (std::vector<std::string>{
                                "changed /etc/app.conf: mode (configuration file)",
                                "changed /usr/bin/app: mode", "changed /usr/share/data: mode"}));
}

TEST(Difference, TextAndJsonEscapeThePath) {
  Difference d{"/usr/share/\x1b]0;x\a", false, {"content", "mode"}, true, ""};
  EXPECT_EQ(DifferenceText(d),
            "changed /usr/share/\\x1b]0;x\\x07: content, mode (configuration file)");
  // The JSON doubles the backslash of the escaped byte, so a parser reads back the four characters
  // \x1b and not the control byte itself.
  EXPECT_EQ(DifferenceJson(d),
            "{\"path\": \"/usr/share/\\\\x1b]0;x\\\\x07\", \"state\": \"changed\", "
            "\"changed\": [\"content\", \"mode\"], \"conffile\": true}");
  // A missing path still has its "changed" member, as an empty list, so readers find the same keys
  // in both states.
  EXPECT_EQ(DifferenceJson({"/x", true, {}, false, ""}),
            "{\"path\": \"/x\", \"state\": \"missing\", \"changed\": [], \"conffile\": false}");
}

// The configuration file appears once in spite of its two MANIFEST lines, and /share sorts ahead
// of /usr though it is listed after it.
TEST(ShippedFiles, ShippedPathsSortedWithoutControlFiles) {
  Installed in;
  EXPECT_EQ(
      ShippedFiles(in.m),
      (std::vector<std::string>{"/etc", "/etc/app.conf", "/share", "/usr", "/usr/bin",
                                "/usr/bin/app", "/usr/bin/link", "/usr/share", "/usr/share/data"}));
}

TEST(ShippedBy, TheApplicationsWhoseManifestListsThePath) {
  TempDir dir;
  StoreManifest(dir, "store", "one", {DirLine("usr"), FileLine("usr/bin/one", "1")});
  StoreManifest(dir, "store", "two", {DirLine("usr"), FileLine("installer", "e")});
  apputil::UniqueFd store = testing::OpenDir(dir / "store");
  std::vector<std::string> unread;
  const Aliases none;
  // The doubled slash shows that the path is cleaned before it is compared.
  EXPECT_EQ(ShippedBy(store.Get(), "/usr/bin//one", none, unread), std::vector<std::string>{"one"});
  EXPECT_EQ(ShippedBy(store.Get(), "/usr", none, unread), (std::vector<std::string>{"one", "two"}));
  // Application "two" lists "installer", but as a control file of the package and not as a path on
  // the system, so nobody owns it.
  EXPECT_TRUE(ShippedBy(store.Get(), "/installer", none, unread).empty());
  EXPECT_TRUE(unread.empty());
}

}  // namespace
}  // namespace deploy
