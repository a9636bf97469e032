/*
 * Tests the package list from writing through parsing to checking, on real directory trees in
 * temporary directories. Lists come from WriteManifest by way of ListOf, are compared with a fixed
 * expected text or read back by ParseManifest, and then held against the same or a changed tree by
 * CheckTree. A small set of text helpers takes entry lines apart without using the parser, so that
 * a mistake there is not hidden by the tests sharing it. Refusals are compared by their exact
 * error text or fields, which makes the wording and the reported line or path part of what is
 * tested.
 */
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

// The line breaks are dropped, and a final one gives no empty last element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether `line` is a file's line that holds a size: its third field is no 64-digit sum.
bool Sized(const std::string& line) {
  // Searching from index 2 skips the kind, so `sum` is where the third field starts. In "f 644 12
  // SUM x" it is 6 and the next space is at 8: a length of 2, so the line holds a size. Header
  // lines fail the "f " test.
  const size_t sum = line.find(' ', 2) + 1;
  return line.starts_with("f ") && line.find(' ', sum) - sum != 64;
}

// An entry line's path: everything after its third space (its fourth with a size).
std::string PathOf(const std::string& line) {
  size_t pos = 0;
  // Starting at -1 makes a fourth round for a line with a size: "f 755 12 SUM 7 b" gives "7 b".
  // The rest is returned whole, so spaces within a path survive.
  for (int i = Sized(line) ? -1 : 0; i < 3; ++i) pos = line.find(' ', pos) + 1;
  return line.substr(pos);
}

// `text` as lists were written before they held sizes.
std::string WithoutSizes(const std::string& text) {
  std::string out;
  for (const auto& line : Lines(text)) {
    // The position of the space before the size. Cutting from here up to the next space turns "f
    // 644 12 SUM x" into "f 644 SUM x".
    const size_t size = line.find(' ', 2);
    out +=
        (Sized(line) ? line.substr(0, size) + line.substr(line.find(' ', size + 1)) : line) + "\n";
  }
  return out;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns a string. After a failure the result is empty, and the calling test goes on with that.
std::string ListOf(int dir, const std::vector<std::string>& conffiles = {}) {
  std::string out;
  auto err = WriteManifest(dir, "app", "1.0", conffiles, out);
  EXPECT_FALSE(err) << err->Text();
  return out;
}

// The list of testing::MakePackage's tree as the shell deploy wrote it (its checksum list code,
// run once on this tree), its entries sorted by path: the installer's checksum written as
// INSTALLER and its architecture as ARCH, which depend on the test's own executable.
constexpr const char* kShellManifest = R"(app app
version 1.0
arch ARCH
d 755 - etc
f 644 9259f773c2857bee7f8193586fb1b40161256df4ed0d29b892316a80f2373719 etc/app.conf
d 755 - etc/app.d
f 600 73cb3858a687a8494ca3323053016282f3dad39d42cf62ca4e79dda2aac7d9ac etc/app.d/extra conf
f 755 INSTALLER installer
l - 06accd447052f49438e1cb265f801b4632b4b82db4fa0ca798f7ce7786e26a85 share
d 755 - usr
f 644 7dc051bad4eea4d8fb05e6c301fddc236b205734b217bf2108b04df7a0008dff usr/MANIFEST
d 755 - usr/bin
f 755 667f61a069b75f1f57fc561623da00e013e144221e8ea54de2803da9dd8aa952 usr/bin/app
l - 38a8271bc78ec67f335056bfacb2c00e49f78f97ef13bcc4ae8c1ead5aa6366c usr/bin/dangling
l - a172cedcae47474b615c54d510a5d84a8dea3032e958587430b413538be3f333 usr/bin/link
f 4755 043a718774c572bd8a25adbeb1bfcd5c0256ae11cecf9f9c3f925d0e52beaf89 usr/bin/suid
d 755 - usr/share
d 2775 - usr/share/app
f 444 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 usr/share/app/-dash
f 640 3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d usr/share/app/back\slash
f 644 b2ac722ba3edefbd32e22ec22766bf4880c9ece7f6582d9e8bf5acc6fc3ca380 usr/share/app/big
f 644 3074ece9dd802c4feff20cfd354b24a77aa56ce7825456f61e403861e9d0d0fa usr/share/app/café ☃
d 755 - usr/share/app/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn
f 644 fc66f021c67d064c1490a12b5a4d4d2f5167ca692a16ca12f1f3a4cda29a6fa9 usr/share/app/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn/long
d 700 - var
d 755 - var/empty
)";

// Holds the written list against the fixed text above, after evening out what varies between
// machines: the architecture, the installer's checksum and the sizes the fixed text lacks.
TEST(ManifestWrite, MatchesTheShellVersionSortedByPath) {
  TempDir dir;
  testing::MakePackage(dir, "app");
  testing::WriteInstaller(dir / "app/installer");
  // The two files at the top must not show up in the list, while usr/MANIFEST, of the same name
  // but deeper, must.
  dir.Write("app/MANIFEST", "old list");
  dir.Write("app/MANIFEST.sig", "old signature");
  dir.Write("app/usr/MANIFEST", "not at the top: listed");
  // An outside tool supplies the installer's checksum, so this value does not depend on the
  // hashing code under test.
  const auto sum = Sh("sha256sum <" + Quote(dir / "app/installer"));
  ASSERT_EQ(sum.status, 0) << sum.out;

  auto fd = OpenDir(dir / "app");
  std::vector<std::string> ours = Lines(ListOf(fd.Get()));
  ASSERT_GT(ours.size(), 3u);
  // The real architecture is only checked for being present, then replaced by the placeholder. The
  // size check before it makes index 2 valid.
  EXPECT_TRUE(ours[2].starts_with("arch ") && ours[2].size() > 5) << ours[2];
  ours[2] = "arch ARCH";
  std::string joined;
  for (const auto& l : ours) joined += l + "\n";
  std::string want = kShellManifest;
  // The search is case-sensitive, so it finds the 9-letter placeholder and not the path
  // "installer". The first 64 characters of the tool's output are the checksum.
  want.replace(want.find("INSTALLER"), 9, sum.out.substr(0, 64));
  // By path, "etc/app.conf" sorts before "etc/app.d/..."; by whole line it came after it. The
  // shell version wrote no sizes.
  EXPECT_EQ(WithoutSizes(joined), want);
  // WithoutSizes removed the sizes from the comparison above, so one is checked here: 300 * 1024 +
  // 17 is 307217 bytes.
  EXPECT_NE(joined.find("\nf 644 307217 " + Sha256Hex(std::string(300 * 1024 + 17, 'z')) +
                        " usr/share/app/big\n"),
            std::string::npos);
}

// Follows configuration files from the list text through writing to parsing. The names are picked
// so that "etc/a.conf" is a prefix of "etc/a.conf.d", where a c line could end up away from its f
// line.
TEST(ManifestWrite, ConffilesFollowTheirFileLines) {
  TempDir dir;
  dir.Write("app/etc/a.conf", "a");
  dir.Write("app/etc/a.conf.d/x", "x");
  dir.Write("app/etc/b.conf", "b");
  testing::WriteInstaller(dir / "app/installer");
  std::vector<std::string> conffiles;
  // Mixes a CRLF ending, a doubled slash, a "." element, a blank line and a repeated path. The
  // repeat is still there in the result below and goes away only in WriteManifest.
  ASSERT_FALSE(ConffilesFromList("/etc/b.conf\r\n//etc/./a.conf\n\n/etc/b.conf", conffiles));
  EXPECT_EQ(conffiles, (std::vector<std::string>{"etc/b.conf", "etc/a.conf", "etc/b.conf"}));
  auto fd = OpenDir(dir / "app");
  std::vector<std::string> kinds;
  for (const auto& line : Lines(ListOf(fd.Get(), conffiles))) {
    // Entry lines have a space at index 1, which the three header lines do not, so only entries
    // are collected.
    if (line[1] == ' ') kinds.push_back(line.substr(0, 1) + " " + PathOf(line));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"d etc", "f etc/a.conf", "c etc/a.conf",
                                             "d etc/a.conf.d", "f etc/a.conf.d/x", "f etc/b.conf",
                                             "c etc/b.conf", "f installer"}));
  // Reading the list back shows that the c lines meet the parser's rules: one per path, and an f
  // line for each.
  Manifest parsed;
  ASSERT_FALSE(ParseManifest(ListOf(fd.Get(), conffiles), parsed));
}

// Checks the exact message for each reason a package is refused. The expected text for the name
// with a line break shows it as a backslash and an n, so the message stays on one line.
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
         // Writing a file first creates app/usr, which mkfifo needs to exist.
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
         // The link points to a regular file of the package and is still refused: a configuration
         // file must itself be an f entry.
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
    // Cases about the installer set up their own state. The others get a valid one, or they would
    // stop at the installer check before reaching the refusal they are about.
    if (std::string(c.name).find("installer") == std::string::npos)
      testing::WriteInstaller(dir / "app/installer");
    auto fd = OpenDir(dir / "app");
    std::string out;
    auto err = WriteManifest(fd.Get(), "app", "1", c.conffiles, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.error);
  }
  // With a valid installer in place, only the version or the name can be at fault in the two calls
  // below.
  TempDir dir;
  testing::WriteInstaller(dir / "installer");
  auto fd = OpenDir(dir.path());
  std::string out;
  EXPECT_TRUE(WriteManifest(fd.Get(), "app", "1 0", {}, out));
  EXPECT_TRUE(WriteManifest(fd.Get(), "-app", "1", {}, out));
  std::vector<std::string> conffiles;
  // A relative path and one with a ".." element; both are refused, not corrected.
  for (const char* bad : {"etc/x.conf", "/etc/../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ConffilesFromList(bad, conffiles));
  }
}

// The long version uses all six allowed punctuation characters. Among the refused names, "_a"
// fails only for its first character, and "a:b" only for a colon that a version may hold.
TEST(ManifestNames, ValidVersionAndApp) {
  for (const char* v : {"0", "1.0", "2:1.0~rc1+b2_x-y", "A"}) EXPECT_TRUE(ValidVersion(v)) << v;
  for (const char* v : {"", "1 0", "1/0", "1\n0", "é"}) EXPECT_FALSE(ValidVersion(v)) << v;
  for (const char* a : {"app", "9x", "a.b_c+d-e"}) EXPECT_TRUE(ValidApp(a)) << a;
  for (const char* a : {"", "-app", ".app", "_a", "a b", "a/b", "a:b"})
    EXPECT_FALSE(ValidApp(a)) << a;
}

// Has the form of a checksum, which is all ParseManifest looks at; it does not read files.
const std::string kSum(64, 'a');

// The entries are out of path order on purpose, with a file before its directory, and the first
// path holds double spaces and a trailing one. Mode 0 and a path starting with "-" are valid too.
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
  // The trailing space belongs to the path, which runs to the end of the line.
  EXPECT_EQ(m.entries[0].path, "z/file with  spaces ");
  EXPECT_EQ(m.entries[0].mode, 0644u);
  EXPECT_EQ(m.entries[1].kind, 'c');
  EXPECT_EQ(m.entries[2].mode, 02755u);
  EXPECT_EQ(m.entries[3].sha256, kSum);

  // A file's size, when the line holds one; a path that starts with digits is no size.
  Manifest sized;
  // Both lines have a number next to the sum. Before it, 12 is the size and "7 b" the path; after
  // it, "12 x" is the path and there is no size.
  ASSERT_FALSE(ParseManifest("f 755 12 " + kSum + " 7 b\nf 644 " + kSum + " 12 x\n", sized));
  ASSERT_EQ(sized.entries.size(), 2u);
  EXPECT_EQ(sized.entries[0].size, 12u);
  EXPECT_EQ(sized.entries[0].path, "7 b");
  EXPECT_FALSE(sized.entries[1].size);
  EXPECT_EQ(sized.entries[1].path, "12 x");

  Manifest old;
  // No header and no final line break: both are accepted.
  ASSERT_FALSE(ParseManifest("d 755 - usr\nf 644 " + kSum + " usr/x", old));
  EXPECT_FALSE(old.has_header);
  EXPECT_EQ(old.entries.size(), 2u);
}

TEST(ManifestParse, MalformedLinesAreNamed) {
  // A valid entry up to its path, so that cases built on it fail only for the path or for what
  // follows.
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

// First shows that three forms of the same list match an unchanged tree, then that single changes
// to a copy give exactly the expected path and lines.
TEST(ManifestCheck, AcceptsTheTreeInEitherOrderAndNamesEachDifference) {
  TempDir dir;
  testing::MakePackage(dir, "app");
  testing::WriteInstaller(dir / "app/installer");
  // CheckTree skips this file, so its content must not matter.
  dir.Write("app/MANIFEST", "not checked");
  auto fd = OpenDir(dir / "app");
  const std::string text = ListOf(fd.Get(), {"etc/app.conf"});
  Manifest m;
  ASSERT_FALSE(ParseManifest(text, m));
  EXPECT_FALSE(CheckTree(fd.Get(), m));
  // An older package's list: sorted by whole line.
  auto lines = Lines(text);
  // The header has to stay first, so sorting starts after its three lines. By whole line, c
  // entries come before f entries, which also tests a c line ahead of its file.
  std::sort(lines.begin() + 3, lines.end());
  std::string by_line;
  for (const auto& l : lines) by_line += l + "\n";
  ASSERT_FALSE(ParseManifest(by_line, m));
  EXPECT_FALSE(CheckTree(fd.Get(), m));
  // A list made before lines held sizes.
  const std::string unsized = WithoutSizes(text);
  // Makes sure the sizes were really removed; otherwise the check below would repeat the first
  // one.
  ASSERT_NE(unsized, text);
  ASSERT_FALSE(ParseManifest(unsized, m));
  // Entry 0 is the directory etc and entry 1 the file etc/app.conf, so this looks at a line that
  // could hold a size.
  EXPECT_FALSE(m.entries[1].size);
  EXPECT_FALSE(CheckTree(fd.Get(), m));
  // Back to the list with sizes, which the cases below expect in their lines.
  ASSERT_FALSE(ParseManifest(text, m));

  // The old content has 18 bytes and the new one 21, the sizes in the expected lines.
  const std::string v1 = Sha256Hex("#!/bin/sh\necho v1\n");
  const std::string owned = Sha256Hex("#!/bin/sh\necho owned\n");
  // In `diff`, "<" marks what the list holds and ">" what the tree holds. Something added has only
  // the second, something removed only the first.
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
         // symlink fails on an existing name, so the file has to go first.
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
    // Each case changes a fresh copy, so the changes do not add up. `cp -a` keeps modes and copies
    // links as links; without that the copy would differ from the list before the change.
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
  // Thirty files the list does not know would give thirty lines. The cut at 20 leaves 19 line
  // breaks between them, and "extra0" comes first in byte order.
  for (int i = 0; i < 30; ++i) dir.Write("extra" + std::to_string(i), "");
  auto err = CheckTree(fd.Get(), m);
  ASSERT_TRUE(err);
  EXPECT_EQ(std::count(err->reason.begin(), err->reason.end(), '\n'), 19);
  EXPECT_EQ(err->path, "extra0");

  TempDir fifo;
  mkfifo((fifo / "f").c_str(), 0644);
  auto ffd = OpenDir(fifo.path());
  // The refusal comes from listing the tree, before any comparison, so an empty list is enough
  // here.
  err = CheckTree(ffd.Get(), Manifest{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "list f: a special file");
}

}  // namespace
}  // namespace deploy
