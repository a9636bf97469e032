// The tree update: the package tree mirrored into the root file system, file by file through a
// safe copy, with the uninstall list and the status writes that go with it.
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "system.h"

namespace {

using TreeInstall = InstallerTest;
using TreeDirs = InstallerTest;
using TreeLinks = InstallerTest;
using TreeCopy = InstallerTest;
using TreeErrors = InstallerTest;
using TreeRuns = InstallerTest;

constexpr const char* kList = "/usr/local/uninstall/demo";

std::string Status(long now, long total) { return Doc(now, total, 0, "update sys app") + " \n"; }

struct stat Lstat(const std::string& host) {
  struct stat st {};
  EXPECT_EQ(lstat(host.c_str(), &st), 0) << host;
  return st;
}

TEST_F(TreeInstall, DemoPackageByteForByte) {
  Pkg("etc/demo.conf", "port=8080\n");
  Pkg("usr/bin/demo", "#!/bin/sh\necho demo\n", 0755);
  Pkg("kill_list", "demo\n");

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Root files (installer, kill_list) are walked past in name order: etc, installer, kill_list,
  // usr. Four files in the package, two of them below the root.
  EXPECT_EQ(Unstamped(r.out), "kill demo \n" + Started(4) +                                 //
                                  SafeCopy("/etc/demo.conf") + Updated("/etc/demo.conf") +  //
                                  Status(1, 4) +                                            //
                                  SafeCopy("/usr/bin/demo") + Updated("/usr/bin/demo") +    //
                                  Status(2, 4) + Completed(4));
  EXPECT_EQ(root.Read(kList), "/etc/demo.conf\n/usr/bin/demo\n");
  EXPECT_EQ(root.Read("/tmp/databack/json-demo"), Doc(4, 4, 1, "update sys app"));
  EXPECT_EQ(root.Read("/etc/demo.conf"), "port=8080\n");
  EXPECT_EQ(root.Read("/usr/bin/demo"), "#!/bin/sh\necho demo\n");
  // Exactly these changes: no root file copied to "/", no temporary copy left beside a target.
  EXPECT_EQ(root.Changes(), (std::vector<std::string>{
                                "M /etc dir 0755",
                                "A /etc/demo.conf file 0644",
                                "M /tmp dir 1777",
                                "A /tmp/databack dir 0755",
                                "A /tmp/databack/json-demo file 0644",
                                "A /tmp/databack/lock file 0600",
                                "M /usr dir 0755",
                                "M /usr/bin dir 0755",
                                "A /usr/bin/demo file 0755",
                                "M /usr/local dir 0755",
                                "M /usr/local/uninstall dir 0755",
                                "A /usr/local/uninstall/demo file 0644",
                                "M /usr/local/version dir 0755",
                                "A /usr/local/version/demo file 0644",
                            }))
      << root.ChangesText();
}

TEST_F(TreeInstall, WalkIsByteOrderAndDepthFirst) {
  // Byte order puts upper case and "_" before lower case and a UTF-8 name last; a directory is
  // finished before the entry after it.
  for (const char* rel : {"b", "a.txt", "a/z", "a/b/y", "_", "Z", "\xc3\xa9t\xc3\xa9"}) {
    Pkg(std::string("srv/walk/") + rel, rel);
  }
  Pkg("A-root", "root file\n");

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string updates, list;
  for (const char* rel : {"Z", "_", "a/b/y", "a/z", "a.txt", "b", "\xc3\xa9t\xc3\xa9"}) {
    updates += Updated(std::string("/srv/walk/") + rel);
    list += std::string("/srv/walk/") + rel + "\n";
  }
  std::string got;
  for (size_t pos = 0; (pos = r.out.find("[OK] update ", pos)) != std::string::npos;) {
    const size_t end = r.out.find('\n', pos) + 1;
    got += r.out.substr(pos, end - pos);
    pos = end;
  }
  EXPECT_EQ(got, updates);
  EXPECT_EQ(root.Read(kList), list);
  EXPECT_EQ(root.HostPath("/A-root"), "") << "a root file is never copied";
  // Missing directories are created on the way down.
  EXPECT_EQ(Below(root.Changes(), "/srv"), (std::vector<std::string>{
                                               "M /srv dir 0755",
                                               "A /srv/walk dir 0755",
                                               "A /srv/walk/Z file 0644",
                                               "A /srv/walk/_ file 0644",
                                               "A /srv/walk/a dir 0755",
                                               "A /srv/walk/a.txt file 0644",
                                               "A /srv/walk/a/b dir 0755",
                                               "A /srv/walk/a/b/y file 0644",
                                               "A /srv/walk/a/z file 0644",
                                               "A /srv/walk/b file 0644",
                                               "A /srv/walk/\xc3\xa9t\xc3\xa9 file 0644",
                                           }))
      << root.ChangesText();
}

TEST_F(TreeDirs, NewDirectoriesTakeThePackageModeExistingOnesKeepTheirs) {
  const struct {
    const char* name;
    mode_t pkg;
    const char* want;  // after the installer's umask 022
  } cases[] = {
      {"setgid", 02755, "2755"}, {"setgid-group-writable", 02775, "2755"},
      {"setuid", 04755, "4755"}, {"sticky", 01777, "1755"},
      {"private", 0700, "0700"}, {"sticky-setgid", 03775, "3755"},
  };
  std::vector<std::string> want = {"M /srv dir 0755", "A /srv/modes dir 0755"};
  for (const auto& c : cases) {
    const std::string dir = std::string(kPkg) + "/srv/modes/" + c.name;
    root.Write(dir + "/f", c.name);
    root.Mkdir(dir, c.pkg);
  }
  // Existing directories: /srv (the package has it 0700) and /srv/keep (owned by another user).
  root.Mkdir(std::string(kPkg) + "/srv", 0700);
  root.Write(std::string(kPkg) + "/srv/keep/f", "keep");
  root.Mkdir(std::string(kPkg) + "/srv/keep", 02777);
  root.Mkdir("/srv/keep", 0750);
  ASSERT_EQ(root.Prepare("chown 1000:1000 /srv/keep").status, 0);

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> changes = root.Changes();
  EXPECT_EQ(Below(changes, "/srv")[0], "M /srv dir 0755") << root.ChangesText();
  EXPECT_EQ(Below(changes, "/srv/keep"),
            (std::vector<std::string>{"M /srv/keep dir 0750", "A /srv/keep/f file 0644"}));
  EXPECT_EQ(Lstat(root.HostPath("/srv/keep")).st_uid, 1000u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("/srv/modes/") + c.name;
    EXPECT_EQ(Below(changes, dir), (std::vector<std::string>{"A " + dir + " dir " + c.want,
                                                             "A " + dir + "/f file 0644"}))
        << root.ChangesText();
    EXPECT_EQ(root.Read(dir + "/f"), c.name);
  }
}

TEST_F(TreeDirs, InASetGroupIdParentNewDirectoriesTakeExactlyThePackageBits) {
  // The kernel gives a directory made in a set-group-ID directory that bit too: it is kept only
  // where the package asks for it, and nothing below inherits it then.
  const struct {
    const char* rel;
    mode_t pkg;
    const char* want;  // after the installer's umask 022
  } cases[] = {
      {"plain", 0755, "0755"},   {"plain/deeper", 0755, "0755"},  {"private", 0700, "0700"},
      {"setgid", 02775, "2755"}, {"setgid/deeper", 0755, "0755"}, {"sticky", 01777, "1755"},
  };
  root.Mkdir("/srv/sg", 03775);
  std::vector<std::string> want = {"M /srv/sg dir 3775"};
  for (const auto& c : cases) {
    root.Mkdir(std::string(kPkg) + "/srv/sg/" + c.rel, c.pkg);
    want.push_back(std::string("A /srv/sg/") + c.rel + " dir " + c.want);
  }
  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got = Below(root.Changes(), "/srv/sg");
  for (std::string& line : got) {
    if (line.ends_with(" opaque")) line.resize(line.size() - 7);  // the overlay's mark of a rename
  }
  EXPECT_EQ(got, want) << root.ChangesText();
}

TEST_F(TreeLinks, RecreatedWithTheSameText) {
  const struct {
    const char* name;
    const char* rel;      // below the package root
    const char* text;     // of the package's link
    const char* prepare;  // what is at the target before the run, in the root
    const char* change;   // the line Changes() shows for it, "" when left alone
  } cases[] = {
      // In walk order.
      {"at the package root", "demo-root-link", "/opt/demo", "",
       "A /demo-root-link link -> /opt/demo"},
      {"absolute", "srv/links/abs", "/opt/demo/current", "",
       "A /srv/links/abs link -> /opt/demo/current"},
      {"different link replaced", "srv/links/diff", "new.1", "ln -s old.1 /srv/links/diff",
       "M /srv/links/diff link -> new.1"},
      {"dangling, text kept", "srv/links/nowhere", "../no/such/thing", "",
       "A /srv/links/nowhere link -> ../no/such/thing"},
      {"equal link left", "srv/links/same", "same.1", "ln -s same.1 /srv/links/same", ""},
      {"relative with dots", "srv/links/up", "../../etc/hostname", "",
       "A /srv/links/up link -> ../../etc/hostname"},
      {"empty directory replaced", "srv/links/was-dir", "d.1", "mkdir /srv/links/was-dir",
       "M /srv/links/was-dir link -> d.1"},
      {"file replaced", "srv/links/was-file", "f.1", "echo old >/srv/links/was-file",
       "M /srv/links/was-file link -> f.1"},
      {"relative", "usr/lib/libdemo.so", "libdemo.so.1", "",
       "A /usr/lib/libdemo.so link -> libdemo.so.1"},
  };
  root.Mkdir("/srv/links");
  std::string prepare = "set -e";
  std::string linked;
  for (const auto& c : cases) {
    root.Symlink(c.text, std::string(kPkg) + "/" + c.rel);
    if (*c.prepare) prepare += std::string("; ") + c.prepare;
    linked += std::string("[OK] linked ") + c.text + " -> /" + c.rel + "\n";
  }
  ASSERT_EQ(root.Prepare(prepare).status, 0);

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  // Links are neither counted nor recorded: no status write between start and end.
  EXPECT_EQ(r.out, Started(1) + linked + Completed(1));
  EXPECT_EQ(root.HostPath(kList), "");
  const std::vector<std::string> changes = root.Changes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> got = Below(changes, std::string("/") + c.rel);
    EXPECT_EQ(got, *c.change ? std::vector<std::string>{c.change} : std::vector<std::string>{})
        << root.ChangesText();
  }
  // Nothing else appeared beside the links (no temporary link left behind).
  EXPECT_EQ(Below(changes, "/srv/links").size(), 7u) << root.ChangesText();
}

TEST_F(TreeLinks, LinkThatCannotBeMadeIsReportedAsAnError) {
  // A non-empty directory holds the link's name; a file stands where the link's directory
  // should be.
  root.Symlink("busy.1", std::string(kPkg) + "/srv/nolink/busy");
  root.Symlink("x.1", std::string(kPkg) + "/srv/nolink/file/x");
  root.Symlink("ok.1", std::string(kPkg) + "/srv/nolink/ok");
  root.Write("/srv/nolink/busy/keep", "kept\n");
  root.Write("/srv/nolink/file", "a file\n");

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Started(1) + CantUpdate("/srv/nolink/busy") + CantUpdate("/srv/nolink/file/x") +
                       "[OK] linked ok.1 -> /srv/nolink/ok\n" + Completed(1));
  EXPECT_EQ(Below(root.Changes(), "/srv"),
            (std::vector<std::string>{"M /srv dir 0755", "M /srv/nolink dir 0755",
                                      "A /srv/nolink/ok link -> ok.1"}))
      << root.ChangesText();
}

TEST_F(TreeCopy, CopiesWhateverDiffersInAnyByte) {
  auto pattern = [](size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  };
  const std::string big = pattern(3000), huge = pattern(3 * 1024 * 1024 + 5);
  const std::string small = "setting=1\n";
  // 9 bytes taken out of the middle: the first and the last 512 bytes are still the same.
  const std::string shorter = big.substr(0, 1500) + big.substr(1509);
  enum Then { kLeft, kModed, kCopied };
  struct Case {
    std::string name;
    std::string source;
    std::optional<std::string> target;  // content at the target, or nothing there
    mode_t mode;                        // of the target
    bool link;  // the target is a link to a file holding `target`, elsewhere
    Then then;
  };
  std::vector<Case> cases = {
      {"big-identical", big, big, 0600, false, kModed},
      {"big-shorter-in-middle", big, shorter, 0600, false, kCopied},
      {"huge-identical", huge, huge, 0600, false, kModed},
      // The link is compared through; when it differs the link itself is replaced. What it
      // points to is never changed.
      {"link-to-other", small, "other\n", 0600, true, kCopied},
      {"link-to-same", small, small, 0600, true, kLeft},
      {"longer", small + "more\n", small, 0600, false, kCopied},
      {"missing", small, std::nullopt, 0600, false, kCopied},
      // Content left alone still takes the package file's bits.
      {"small-identical", small, small, 0600, false, kModed},
      {"small-identical-same-mode", small, small, 0640, false, kLeft},
  };
  // The same size and one byte changed, at the first, a middle or the last byte.
  for (const auto& [size, content] :
       {std::pair{"small", small}, std::pair{"big", big}, std::pair{"huge", huge}}) {
    for (const auto& [where, at] :
         {std::pair{"first", size_t{0}}, std::pair{"middle", content.size() / 2},
          std::pair{"last", content.size() - 1}}) {
      std::string changed = content;
      changed[at] = '#';
      cases.push_back(
          {std::string(size) + "-differs-at-" + where, content, changed, 0640, false, kCopied});
    }
  }
  std::sort(cases.begin(), cases.end(),
            [](const Case& x, const Case& y) { return x.name < y.name; });  // walk order
  const long total = 1 + static_cast<long>(cases.size());
  std::string out = Started(total), list;
  long now = 0;
  for (const auto& c : cases) {
    const std::string rel = std::string("srv/copy/") + c.name;
    Pkg(rel, c.source, 0640);
    if (c.link) {
      root.Write(std::string("/srv/real/") + c.name, *c.target, c.mode);
      root.Symlink(std::string("../real/") + c.name, "/" + rel);
    } else if (c.target) {
      root.Write("/" + rel, *c.target, c.mode);
    }
    if (c.then == kCopied) out += SafeCopy("/" + rel);
    out += Updated("/" + rel) + Status(++now, total);
    list += "/" + rel + "\n";
  }

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Unstamped(r.out), out + Completed(total));
  // Files left alone are still recorded and counted.
  EXPECT_EQ(root.Read(kList), list);
  const std::vector<std::string> changes = root.Changes();
  size_t touched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/srv/copy/") + c.name;
    // A copy, and a file whose content is left alone, have the source's mode.
    std::vector<std::string> want;
    if (c.then != kLeft) want.push_back((c.target ? "M " : "A ") + path + " file 0640");
    touched += want.size();
    EXPECT_EQ(Below(changes, path), want) << root.ChangesText();
    if (!c.link) {
      EXPECT_EQ(root.Read(path), c.then == kCopied ? c.source : *c.target);
    }
  }
  EXPECT_EQ(Below(changes, "/srv/real"), std::vector<std::string>{}) << "link targets untouched";
  // Nothing beside the copies: no temporary file left behind.
  EXPECT_EQ(Below(changes, "/srv/copy").size(), touched + 1) << root.ChangesText();
}

TEST_F(TreeCopy, TwoTargetPathsOfOneFileEndWithWhatTheWalkPutThereLast) {
  // A root-owned link X11 -> . makes /srv/x11/X11/fNN and /srv/x11/fNN one file. The walk installs
  // X11/fNN first (byte order), then fNN, which already held its package content before the run:
  // it must be installed again, and every "[OK] update" be true when it is printed. (While a
  // large file in A, before them all, is copied, the files of /srv/x11 are compared ahead.)
  root.Mkdir("/srv/x11");
  root.Symlink(".", "/srv/x11/X11");
  Pkg("srv/x11/A/large", std::string(16 << 20, 'L'));
  auto own = [](int i) { return "the file's own one " + std::to_string(i) + "\n"; };
  std::string order = SafeCopy("/srv/x11/A/large");
  std::vector<std::string> names;
  for (int i = 10; i < 50; ++i) {
    names.push_back(std::to_string(i));
    names.back().insert(names.back().begin(), 'f');
    Pkg("srv/x11/X11/" + names.back(), "through the link " + std::to_string(i) + "\n");
    Pkg("srv/x11/" + names.back(), own(i));
    root.Write("/srv/x11/" + names.back(), own(i));
  }
  for (const std::string dir : {"/srv/x11/X11/", "/srv/x11/"}) {
    for (const std::string& name : names) order += SafeCopy(dir + name);
  }
  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string copies;
  for (const std::string& line : Lines(Unstamped(r.out))) {
    if (line.starts_with("[OK]: safe copy")) copies += line + "\n";
  }
  EXPECT_EQ(copies, order);
  for (int i = 10; i < 50; ++i) EXPECT_EQ(root.Read("/srv/x11/" + names[i - 10]), own(i));
}

TEST_F(TreeErrors, TargetsThatCannotTakeTheFileAreReportedAndSkipped) {
  // /srv/err/blocker is a file where the package has a directory; two targets are directories
  // where the package has files.
  for (const char* rel : {"blocker/f", "blocker/sub/g", "empty-dir", "full-dir", "ok"}) {
    Pkg(std::string("srv/err/") + rel, rel);
  }
  root.Write("/srv/err/blocker", "a file\n");
  root.Mkdir("/srv/err/empty-dir");
  root.Write("/srv/err/full-dir/keep", "kept\n");

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  // Each failure is reported, not counted, and still followed by a status write.
  EXPECT_EQ(Unstamped(r.out), Started(6) +                                               //
                                  CantUpdate("/srv/err/blocker/f") + Status(0, 6) +      //
                                  CantUpdate("/srv/err/blocker/sub/g") + Status(0, 6) +  //
                                  CantUpdate("/srv/err/empty-dir") + Status(0, 6) +      //
                                  CantUpdate("/srv/err/full-dir") + Status(0, 6) +       //
                                  SafeCopy("/srv/err/ok") + Updated("/srv/err/ok") + Status(1, 6) +
                                  Completed(6));
  EXPECT_EQ(root.Read(kList), "/srv/err/ok\n");
  // The directories are left as they were, no temporary copy remains, and the sub-directory
  // below the file was made nowhere (not in whatever directory the walk was in before).
  EXPECT_EQ(Below(root.Changes(), "/srv"),
            (std::vector<std::string>{"M /srv dir 0755", "M /srv/err dir 0755",
                                      "A /srv/err/ok file 0644"}))
      << root.ChangesText();
  for (const char* stray : {"/sub", "/srv/sub", "/srv/err/sub", "/opt/pkg/demo/srv/err/sub/sub"}) {
    EXPECT_EQ(root.HostPath(stray), "") << stray;
  }
  EXPECT_EQ(root.Read("/srv/err/blocker"), "a file\n");
  EXPECT_EQ(root.Read("/srv/err/full-dir/keep"), "kept\n");
}

TEST_F(TreeRuns, SecondRunCopiesNothingAndListsEachPathOnce) {
  Pkg("etc/demo.conf", "port=8080\n");
  Pkg("usr/bin/demo", "#!/bin/sh\necho demo\n", 0755);
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string once = "/etc/demo.conf\n/usr/bin/demo\n";
  ASSERT_EQ(root.Read(kList), once);
  const struct stat first = Lstat(root.HostPath("/usr/bin/demo"));

  r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Started(3) + Updated("/etc/demo.conf") + Status(1, 3) +
                       Updated("/usr/bin/demo") + Status(2, 3) + Completed(3));
  EXPECT_EQ(root.Read(kList), once);
  const struct stat second = Lstat(root.HostPath("/usr/bin/demo"));
  EXPECT_EQ(second.st_ino, first.st_ino) << "the installed file was replaced";
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
}

TEST_F(TreeRuns, UninstallListOnlyWrittenByARecord) {
  // The start-up check of the list neither creates nor empties it: a run that installs no file
  // below the root leaves it as it was.
  Pkg("kill_list", "nothing-runs-by-this-name\n");
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(root.HostPath(kList), "");

  root.Write(kList, "/usr/bin/earlier\n");
  const struct stat before = Lstat(root.HostPath(kList));
  r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(root.Read(kList), "/usr/bin/earlier\n");
  const struct stat after = Lstat(root.HostPath(kList));
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
