#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "deploy/test_util.h"
#include "deploy/verify.h"

namespace deploy {
namespace {

using testing::OpenDir;
using testing::Quote;
using testing::Sh;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether `line` is a file's line that holds a size: its third field is no 64-digit sum.
bool Sized(const std::string& line) {
  const size_t sum = line.find(' ', 2) + 1;
  return line.starts_with("f ") && line.find(' ', sum) - sum != 64;
}

// An entry line's path: everything after its third space (its fourth with a size).
std::string PathOf(const std::string& line) {
  size_t pos = 0;
  for (int i = Sized(line) ? -1 : 0; i < 3; ++i) pos = line.find(' ', pos) + 1;
  return line.substr(pos);
}

// `text` as lists were written before they held sizes.
std::string WithoutSizes(const std::string& text) {
  std::string out;
  for (const auto& line : Lines(text)) {
    const size_t size = line.find(' ', 2);
    out +=
        (Sized(line) ? line.substr(0, size) + line.substr(line.find(' ', size + 1)) : line) + "\n";
  }
  return out;
}

std::string ListOf(int dir, const std::vector<std::string>& conffiles = {}) {
  std::string out;
  auto err = WriteManifest(dir, "app", "1.0", conffiles, out);
  EXPECT_FALSE(err) << err->Text();
  return out;
}

// The commands that print the list of package directory `pkg` as the shell deploy did: its
// checksum list code, from the tree or, once that is gone, from the last commit that had it.
std::string ShellManifest(const TempDir& dir, const std::string& pkg) {
  const std::string repo = REPO_DIR, lib = dir / "deploy-manifest";
  return "{ cat " + Quote(repo + "/scripts/deploy-manifest") + " 2>/dev/null || git -C " +
         Quote(repo) + " show 1ccb7d2:scripts/deploy-manifest; } >" + Quote(lib) +
         " && prog=deploy && nl='\n' && stop() { echo \"$prog: $*\"; exit 1; } && "
         "valid_app() { case $1 in '' | [!A-Za-z0-9]* | *[!A-Za-z0-9._+-]*) return 1 ;; esac; } "
         "&& . " +
         Quote(lib) + " && manifest " + Quote(pkg) + " 1.0";
}

TEST(ManifestWrite, MatchesTheShellVersionSortedByPath) {
  TempDir dir;
  testing::MakePackage(dir, "app");
  testing::WriteInstaller(dir / "app/installer");
  dir.Write("app/MANIFEST", "old list");
  dir.Write("app/MANIFEST.sig", "old signature");
  dir.Write("app/usr/MANIFEST", "not at the top: listed");
  // A clone without that history (a shallow one) has nothing to compare with.
  const std::string repo = REPO_DIR;
  if (Sh("test -f " + Quote(repo + "/scripts/deploy-manifest") + " || git -C " + Quote(repo) +
         " cat-file -e 1ccb7d2:scripts/deploy-manifest")
          .status != 0) {
    GTEST_SKIP() << "the shell checksum list code is not reachable from " << repo;
  }
  const auto shell = Sh(ShellManifest(dir, dir / "app"));
  ASSERT_EQ(shell.status, 0) << shell.out;

  auto fd = OpenDir(dir / "app");
  const std::string ours = ListOf(fd.Get());
  auto want = Lines(shell.out);
  ASSERT_GT(want.size(), 20u);
  std::stable_sort(want.begin() + 3, want.end(),
                   [](const auto& a, const auto& b) { return PathOf(a) < PathOf(b); });
  std::string joined;
  for (const auto& l : want) joined += l + "\n";
  EXPECT_EQ(WithoutSizes(ours), joined);
  EXPECT_NE(ours.find("\nf 644 307217 " + Sha256Hex(std::string(300 * 1024 + 17, 'z')) +
                      " usr/share/app/big\n"),
            std::string::npos);
  // The two orders differ where a path ends early: "etc/app.conf" sorts before
  // "etc/app.d/..." by path, after it by whole line.
  EXPECT_NE(ours, shell.out);
}

TEST(ManifestWrite, ConffilesFollowTheirFileLines) {
  TempDir dir;
  dir.Write("app/etc/a.conf", "a");
  dir.Write("app/etc/a.conf.d/x", "x");
  dir.Write("app/etc/b.conf", "b");
  testing::WriteInstaller(dir / "app/installer");
  std::vector<std::string> conffiles;
  ASSERT_FALSE(ConffilesFromList("/etc/b.conf\r\n//etc/./a.conf\n\n/etc/b.conf", conffiles));
  EXPECT_EQ(conffiles, (std::vector<std::string>{"etc/b.conf", "etc/a.conf", "etc/b.conf"}));
  auto fd = OpenDir(dir / "app");
  std::vector<std::string> kinds;
  for (const auto& line : Lines(ListOf(fd.Get(), conffiles))) {
    if (line[1] == ' ') kinds.push_back(line.substr(0, 1) + " " + PathOf(line));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"d etc", "f etc/a.conf", "c etc/a.conf",
                                             "d etc/a.conf.d", "f etc/a.conf.d/x", "f etc/b.conf",
                                             "c etc/b.conf", "f installer"}));
  Manifest parsed;
  ASSERT_FALSE(ParseManifest(ListOf(fd.Get(), conffiles), parsed));
}

TEST(ManifestWrite, Refusals) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::vector<std::string> conffiles;
    std::string error;
  } cases[] = {
      {"no installer",
       [](const TempDir& d) { d.Write("app/f", "x"); },
       {},
       "read installer: missing or not an ELF executable"},
      {"installer not ELF",
       [](const TempDir& d) { d.Write("app/installer", "#!/bin/sh\n"); },
       {},
       "read installer: missing or not an ELF executable"},
      {"line break in a name",
       [](const TempDir& d) { d.Write("app/usr/bad\nname", "x"); },
       {},
       "list usr/bad\\nname: a name with a line break"},
      {"a FIFO",
       [](const TempDir& d) {
         d.Write("app/usr/x", "");
         mkfifo((d / "app/usr/fifo").c_str(), 0644);
       },
       {},
       "list usr/fifo: a special file"},
      {"conffile missing",
       [](const TempDir& d) { d.Write("app/etc/x", ""); },
       {"etc/y"},
       "check etc/y: a configuration file that is not a file of the package"},
      {"conffile a link",
       [](const TempDir& d) {
         d.Write("app/etc/x", "");
         symlink("x", (d / "app/etc/l").c_str());
       },
       {"etc/l"},
       "check etc/l: a configuration file that is not a file of the package"},
      {"conffile a directory",
       [](const TempDir& d) { d.Write("app/etc/x", ""); },
       {"etc"},
       "check etc: a configuration file that is not a file of the package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    if (std::string(c.name).find("installer") == std::string::npos)
      testing::WriteInstaller(dir / "app/installer");
    auto fd = OpenDir(dir / "app");
    std::string out;
    auto err = WriteManifest(fd.Get(), "app", "1", c.conffiles, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.error);
  }
  TempDir dir;
  testing::WriteInstaller(dir / "installer");
  auto fd = OpenDir(dir.path());
  std::string out;
  EXPECT_TRUE(WriteManifest(fd.Get(), "app", "1 0", {}, out));
  EXPECT_TRUE(WriteManifest(fd.Get(), "-app", "1", {}, out));
  std::vector<std::string> conffiles;
  for (const char* bad : {"etc/x.conf", "/etc/../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ConffilesFromList(bad, conffiles));
  }
}

TEST(ManifestNames, ValidVersionAndApp) {
  for (const char* v : {"0", "1.0", "2:1.0~rc1+b2_x-y", "A"}) EXPECT_TRUE(ValidVersion(v)) << v;
  for (const char* v : {"", "1 0", "1/0", "1\n0", "é"}) EXPECT_FALSE(ValidVersion(v)) << v;
  for (const char* a : {"app", "9x", "a.b_c+d-e"}) EXPECT_TRUE(ValidApp(a)) << a;
  for (const char* a : {"", "-app", ".app", "_a", "a b", "a/b", "a:b"})
    EXPECT_FALSE(ValidApp(a)) << a;
}

const std::string kSum(64, 'a');

TEST(ManifestParse, ReadsEveryKindInAnyOrder) {
  const std::string text =
      "app demo\nversion 2.0\narch arm64\n"
      "f 644 " +
      kSum +
      " z/file with  spaces \n"
      "c - - z/file with  spaces \n"
      "d 2755 - z\n"
      "l - " +
      kSum +
      " a/link\n"
      "f 0 " +
      kSum + " -x\n";
  Manifest m;
  auto err = ParseManifest(text, m);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_TRUE(m.has_header);
  EXPECT_EQ(m.app + " " + m.version + " " + m.arch, "demo 2.0 arm64");
  ASSERT_EQ(m.entries.size(), 5u);
  EXPECT_EQ(m.entries[0].path, "z/file with  spaces ");
  EXPECT_EQ(m.entries[0].mode, 0644u);
  EXPECT_EQ(m.entries[1].kind, 'c');
  EXPECT_EQ(m.entries[2].mode, 02755u);
  EXPECT_EQ(m.entries[3].sha256, kSum);

  // A file's size, when the line holds one; a path that starts with digits is no size.
  Manifest sized;
  ASSERT_FALSE(ParseManifest("f 755 12 " + kSum + " 7 b\nf 644 " + kSum + " 12 x\n", sized));
  ASSERT_EQ(sized.entries.size(), 2u);
  EXPECT_EQ(sized.entries[0].size, 12u);
  EXPECT_EQ(sized.entries[0].path, "7 b");
  EXPECT_FALSE(sized.entries[1].size);
  EXPECT_EQ(sized.entries[1].path, "12 x");

  Manifest old;
  ASSERT_FALSE(ParseManifest("d 755 - usr\nf 644 " + kSum + " usr/x", old));
  EXPECT_FALSE(old.has_header);
  EXPECT_EQ(old.entries.size(), 2u);
}

TEST(ManifestParse, MalformedLinesAreNamed) {
  const std::string f = "f 644 " + kSum + " ";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"app a\nversion 1\n", "parse MANIFEST:3: the header needs lines app, version and arch"},
      {"app a\narch x\nversion 1\n",
       "parse MANIFEST:2: the header needs lines app, version and arch"},
      {"app a\nversion \narch x\n",
       "parse MANIFEST:2: the header needs lines app, version and arch"},
      {f + "a\n\n", "parse MANIFEST:2: not an entry line"},
      {"x 644 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {"f 0644 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {"f 10000 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {"f 648 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {"f 644 " + std::string(64, 'A') + " a\n", "parse MANIFEST:1: not an entry line"},
      {"f 644 " + std::string(63, 'a') + " a\n", "parse MANIFEST:1: not an entry line"},
      {"f 644 - a\n", "parse MANIFEST:1: not an entry line"},
      {"l 777 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {"d 755 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {"c 644 - a\n", "parse MANIFEST:1: not an entry line"},
      {"f 644 " + kSum + "\n", "parse MANIFEST:1: not an entry line"},
      {"f 644 012 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {"f 644 18446744073709551616 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {"f 644 5 " + kSum + "\n", "parse MANIFEST:1: not an entry line"},
      {"l - 5 " + kSum + " a\n", "parse MANIFEST:1: not an entry line"},
      {f + "\n", "parse MANIFEST:1: a bad path"},
      {f + "/etc/x\n", "parse MANIFEST:1: a bad path"},
      {f + "a/../x\n", "parse MANIFEST:1: a bad path"},
      {f + "./x\n", "parse MANIFEST:1: a bad path"},
      {f + "a//x\n", "parse MANIFEST:1: a bad path"},
      {f + "a/\n", "parse MANIFEST:1: a bad path"},
      {f + "a\nd 755 - a\n", "parse MANIFEST:2: a path listed twice"},
      {f + "a\nc - - a\nc - - a\n", "parse MANIFEST:3: a path listed twice"},
      {"c - - a\nd 755 - a\n", "parse MANIFEST:1: a configuration file not listed as a file"},
      {"c - - a\n", "parse MANIFEST:1: a configuration file not listed as a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Manifest m;
    auto err = ParseManifest(c.text, m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.error);
  }
}

TEST(ManifestCheck, AcceptsTheTreeInEitherOrderAndNamesEachDifference) {
  TempDir dir;
  testing::MakePackage(dir, "app");
  testing::WriteInstaller(dir / "app/installer");
  dir.Write("app/MANIFEST", "not checked");
  auto fd = OpenDir(dir / "app");
  const std::string text = ListOf(fd.Get(), {"etc/app.conf"});
  Manifest m;
  ASSERT_FALSE(ParseManifest(text, m));
  EXPECT_FALSE(CheckTree(fd.Get(), m));
  // An older package's list: sorted by whole line.
  auto lines = Lines(text);
  std::sort(lines.begin() + 3, lines.end());
  std::string by_line;
  for (const auto& l : lines) by_line += l + "\n";
  ASSERT_FALSE(ParseManifest(by_line, m));
  EXPECT_FALSE(CheckTree(fd.Get(), m));
  // A list made before lines held sizes.
  const std::string unsized = WithoutSizes(text);
  ASSERT_NE(unsized, text);
  ASSERT_FALSE(ParseManifest(unsized, m));
  EXPECT_FALSE(m.entries[1].size);
  EXPECT_FALSE(CheckTree(fd.Get(), m));
  ASSERT_FALSE(ParseManifest(text, m));

  const std::string v1 = Sha256Hex("#!/bin/sh\necho v1\n");
  const std::string owned = Sha256Hex("#!/bin/sh\necho owned\n");
  const struct {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::string path, diff;
  } cases[] = {
      {"content",
       [](const TempDir& d) { d.Write("app/usr/bin/app", "#!/bin/sh\necho owned\n", 0755); },
       "usr/bin/app", "< f 755 18 " + v1 + " usr/bin/app\n> f 755 21 " + owned + " usr/bin/app"},
      {"setuid", [](const TempDir& d) { chmod((d / "app/usr/bin/app").c_str(), 04755); },
       "usr/bin/app", "< f 755 18 " + v1 + " usr/bin/app\n> f 4755 18 " + v1 + " usr/bin/app"},
      {"added", [](const TempDir& d) { d.Write("app/usr/bin/extra", "x\n"); }, "usr/bin/extra",
       "> f 644 2 " + Sha256Hex("x\n") + " usr/bin/extra"},
      {"removed", [](const TempDir& d) { unlink((d / "app/usr/bin/app").c_str()); }, "usr/bin/app",
       "< f 755 18 " + v1 + " usr/bin/app"},
      {"replaced by a link",
       [](const TempDir& d) {
         unlink((d / "app/usr/bin/app").c_str());
         symlink("/tmp/evil", (d / "app/usr/bin/app").c_str());
       },
       "usr/bin/app",
       "< f 755 18 " + v1 + " usr/bin/app\n> l - " + Sha256Hex("/tmp/evil") + " usr/bin/app"},
      {"link retargeted",
       [](const TempDir& d) {
         unlink((d / "app/share").c_str());
         symlink("/etc", (d / "app/share").c_str());
       },
       "share",
       "< l - " + Sha256Hex("usr/share") + " share\n> l - " + Sha256Hex("/etc") + " share"},
      {"directory mode", [](const TempDir& d) { chmod((d / "app/var").c_str(), 0777); }, "var",
       "< d 700 - var\n> d 777 - var"},
      {"the whole directory gone",
       [](const TempDir& d) { std::filesystem::remove_all(d / "app/var"); }, "var",
       "< d 700 - var\n< d 755 - var/empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    ASSERT_EQ(Sh("cp -a " + Quote(dir / "app") + " " + Quote(copy.path())).status, 0);
    c.change(copy);
    auto cfd = OpenDir(copy / "app");
    auto err = CheckTree(cfd.Get(), m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->op, "check");
    EXPECT_EQ(err->path, c.path);
    EXPECT_EQ(err->reason, c.diff);
  }
}

TEST(ManifestCheck, ShowsAtMostTwentyLinesAndRefusesSpecialFiles) {
  TempDir dir;
  testing::WriteInstaller(dir / "installer");
  auto fd = OpenDir(dir.path());
  Manifest m;
  ASSERT_FALSE(ParseManifest(ListOf(fd.Get()), m));
  for (int i = 0; i < 30; ++i) dir.Write("extra" + std::to_string(i), "");
  auto err = CheckTree(fd.Get(), m);
  ASSERT_TRUE(err);
  EXPECT_EQ(std::count(err->reason.begin(), err->reason.end(), '\n'), 19);
  EXPECT_EQ(err->path, "extra0");

  TempDir fifo;
  mkfifo((fifo / "f").c_str(), 0644);
  auto ffd = OpenDir(fifo.path());
  err = CheckTree(ffd.Get(), Manifest{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "list f: a special file");
}

}  // namespace
}  // namespace deploy
