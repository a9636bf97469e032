#include "deploy/tarball.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "deploy/test_tar.h"
#include "deploy/test_util.h"
#include "deploy/verify.h"

namespace deploy {
namespace {

using testing::Entry;
using testing::Gzip;
using testing::OpenDir;
using testing::Pax;
using testing::Quote;
using testing::Sh;
using testing::Tar;
using testing::WithSize;

struct Unpacked {
  apputil::Status err;
  std::vector<std::string> names;
};

Unpacked UnpackInto(const std::string& tarball, const std::string& into) {
  mkdir(into.c_str(), 0700);
  auto fd = OpenDir(into);
  Unpacked u;
  u.err = Unpack(tarball, fd.Get(), u.names);
  return u;
}

std::string Listing(const std::string& dir) {
  return Sh("cd " + Quote(dir) + " && find . -printf '%M %U %p -> %l\\n' | LC_ALL=C sort").out;
}

TEST(Unpack, TarballsOfRealTarProgramsGiveThePackageBack) {
  TOOL_REQUIRED("busybox");
  TempDir dir;
  testing::MakePackage(dir, "src/app");
  testing::WriteInstaller(dir / "src/app/installer");
  auto src = OpenDir(dir / "src/app");
  std::string text;
  ASSERT_FALSE(WriteManifest(src.Get(), "app", "1", {}, text));
  Manifest m;
  ASSERT_FALSE(ParseManifest(text, m));

  const std::string src_dir = Quote(dir / "src");
  const struct {
    const char* name;
    std::string command;
  } tars[] = {
      {"make-package's", "tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner -C " +
                             src_dir + " -cf - app | gzip -n -9"},
      {"GNU tar -czf, owners kept", "tar -czf - --owner=4321 --group=4321 -C " + src_dir + " app"},
      {"pax", "tar --format=pax -czf - -C " + src_dir + " app"},
      {"ustar", "tar --format=ustar -czf - -C " + src_dir + " app"},
      {"./ first", "tar -czf - -C " + src_dir + "/app . --transform 's|^\\.|./app|'"},
      {"BusyBox", "cd " + src_dir + " && busybox tar -czf - app"},
  };
  const mode_t old_umask = umask(077);  // the tarball's modes, whatever the umask
  for (const auto& t : tars) {
    SCOPED_TRACE(t.name);
    TempDir out;
    const auto made = Sh(t.command + " >" + Quote(out / "app.tar.gz"));
    ASSERT_EQ(made.status, 0) << made.out;
    const auto u = UnpackInto(out / "app.tar.gz", out / "tree");
    ASSERT_FALSE(u.err) << u.err->Text();
    auto tree = OpenDir(out / "tree/app");
    auto err = CheckTree(tree.Get(), m);
    EXPECT_FALSE(err) << err->Text();
    EXPECT_EQ(Listing(out / "tree/app"), Listing(dir / "src/app"));
    ASSERT_FALSE(u.names.empty());
    EXPECT_EQ(u.names[0], "app/");
    EXPECT_EQ(std::count(u.names.begin(), u.names.end(), "app/usr/bin/link"), 1);
    struct stat st;
    ASSERT_EQ(lstat((out / "tree/app/usr/bin/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
  }
  umask(old_umask);
}

TEST(Unpack, ExtendedNamesAndImplicitDirectories) {
  const std::string deep = "app/" + std::string(150, 'd') + "/" + std::string(150, 'f');
  const std::string text = "hello\n";
  const std::string tar =
      Tar({{"app/", '5', "", 0750},
           {"././@LongLink", 'L', deep + '\0'},
           {deep.substr(0, 100), '0', text, 0600},
           {"pax", 'x', Pax("path", "app/pax name") + Pax("linkpath", std::string(200, 'l'))},
           {"short", '2', "", 0777, "short"},
           {"././@LongLink", 'K', "long target" + std::string(1, '\0')},
           {"app/gnulink", '2', "", 0777, "cut"},
           {"app/only/parents/file", '0', "p", 0644},
           {"app/only/", '5', "", 0711}});
  TempDir dir;
  // Two gzip members, as concatenated files give: read as one stream.
  dir.Write("t.tar.gz", Gzip(tar.substr(0, 1536)) + Gzip(tar.substr(1536)));
  const auto u = UnpackInto(dir / "t.tar.gz", dir / "tree");
  ASSERT_FALSE(u.err) << u.err->Text();
  EXPECT_EQ(u.names, (std::vector<std::string>{"app/", deep, "app/pax name", "app/gnulink",
                                               "app/only/parents/file", "app/only/"}));
  EXPECT_EQ(ReadFile(dir / ("tree/" + deep)), text);
  const std::string me = " " + std::to_string(getuid()) + " ./";
  EXPECT_EQ(
      Listing(dir / "tree"),
      Sh("printf '%s\\n' 'drwx------ " + std::to_string(getuid()) + " . -> ' 'drwxr-x---" + me +
         "app -> ' " + "'drwxr-xr-x" + me + "app/" + std::string(150, 'd') + " -> ' " +
         "'-rw-------" + me + deep + " -> ' " + "'lrwxrwxrwx" + me +
         "app/gnulink -> long target' " + "'drwx--x--x" + me + "app/only -> ' 'drwxr-xr-x" + me +
         "app/only/parents -> ' " + "'-rw-r--r--" + me + "app/only/parents/file -> ' " +
         "'lrwxrwxrwx" + me + "app/pax name -> " + std::string(200, 'l') + "' | LC_ALL=C sort")
          .out);
}

TEST(Unpack, HostileTarballsAreRefusedAndNothingLandsOutside) {
  TempDir dir;
  const std::string outside = dir / "outside";
  mkdir(outside.c_str(), 0755);
  const std::string file = "app/f";
  const std::string good = Tar({{"app/", '5', "", 0755}, {file, '0', "data"}});
  std::string bad_sum = good;
  bad_sum[512 + 148] ^= 1;
  std::string junk_after = good + "junk";
  const std::string gz = Gzip(good);
  std::string flipped = gz;
  flipped[gz.size() / 2] ^= 0x55;
  const struct {
    const char* name;
    std::string gzip;
    std::string error;
  } cases[] = {
      {"absolute", Gzip(Tar({{"/etc/passwd", '0', "x"}})), "unpack /etc/passwd: an absolute name"},
      {"./ then absolute", Gzip(Tar({{".//etc/x", '0', "x"}})),
       "unpack .//etc/x: an absolute name"},
      {"dot-dot", Gzip(Tar({{"app/../../x", '0', "x"}})), "unpack app/../../x: a \"..\" element"},
      {"dot-dot in a long name",
       Gzip(Tar({{"././@LongLink", 'L', "app/" + std::string(100, 'x') + "/../../../y"},
                 {"short", '0', "x"}})),
       "unpack app/" + std::string(100, 'x') + "/../../../y: a \"..\" element"},
      {"dot-dot in a pax path", Gzip(Tar({{"h", 'x', Pax("path", "../y")}, {"y", '0', "x"}})),
       "unpack ../y: a \"..\" element"},
      // Global records would name, link or size every later entry (a reader that honours them
      // and one that does not see two tarballs): refused whatever they say.
      {"a global pax path", Gzip(Tar({{"h", 'g', Pax("path", "app/y")}, {"y", '0', "x"}})),
       "read T: a global extended header that sets path after the start"},
      {"a global pax linkpath",
       Gzip(Tar(
           {{"app/", '5'}, {"h", 'g', Pax("linkpath", "/etc")}, {"app/l", '2', "", 0777, "x"}})),
       "read T: a global extended header that sets linkpath after app/"},
      {"a global pax size", Gzip(Tar({{"h", 'g', Pax("size", "0")}, {"y", '0', "x"}})),
       "read T: a global extended header that sets size after the start"},
      // GNU tar takes the pax path, older readers the long name: neither is taken.
      {"named two ways",
       Gzip(Tar(
           {{"h", 'x', Pax("path", "victim/")}, {"././@LongLink", 'L', "app/"}, {"zzz/", '5'}})),
       "unpack app/: named two ways by its extended headers"},
      // Extended headers are bounded together per entry, not one by one.
      {"extended headers over 1 MiB before one entry",
       Gzip(Tar({{"h", 'x', Pax("comment", std::string(600000, 'c'))},
                 {"h", 'x', Pax("comment", std::string(600000, 'c'))},
                 {"y", '0', "x"}})),
       "read T: extended headers over 1 MiB after the start"},
      {"a long name over 1 MiB", Gzip(Tar({{"././@LongLink", 'L', std::string(1100000, 'n')}})),
       "read T: extended headers over 1 MiB after the start"},
      {"a size whose padding overflows", Gzip(WithSize(Tar({{"app/f", '0'}}), UINT64_MAX)),
       "read T: a size too large after the start"},
      {"a size past 64 bits", Gzip(WithSize(Tar({{"app/f", '0'}}), 0, true)),
       "read T: corrupt tar header after the start"},
      {"twice", Gzip(Tar({{file, '0', "a"}, {file, '0', "b"}})), "unpack app/f: met twice"},
      {"twice, spelt apart", Gzip(Tar({{"app/f", '0', "a"}, {"app/./f", '0', "b"}})),
       "unpack app/./f: met twice"},
      {"a link then a file of its name",
       Gzip(Tar({{"app/f", '2', "", 0777, outside + "/f"}, {"app/f", '0', "b"}})),
       "unpack app/f: met twice"},
      {"hard link", Gzip(Tar({{"app/h", '1', "", 0644, "/etc/shadow"}})),
       "unpack app/h: a hard link, which packages do not hold"},
      {"character device", Gzip(Tar({{"app/null", '3'}})),
       "unpack app/null: a device, which packages do not hold"},
      {"block device", Gzip(Tar({{"app/sda", '4'}})),
       "unpack app/sda: a device, which packages do not hold"},
      {"FIFO", Gzip(Tar({{"app/p", '6'}})), "unpack app/p: a FIFO, which packages do not hold"},
      {"sparse", Gzip(Tar({{"app/s", 'S'}})), "unpack app/s: an entry of unknown type 'S'"},
      {"below a link", Gzip(Tar({{"app/l", '2', "", 0777, outside}, {"app/l/f", '0', "x"}})),
       "unpack app/l/f: lies below a link (app/l)"},
      {"a directory below a link",
       Gzip(Tar({{"app/l", '2', "", 0777, outside}, {"app/l/d/", '5'}})),
       "unpack app/l/d/: lies below a link (app/l)"},
      {"below a file", Gzip(Tar({{"app/f", '0', "x"}, {"app/f/g", '0', "x"}})),
       "unpack app/f/g: lies below a file (app/f)"},
      {"bad header checksum", Gzip(bad_sum), "read T: corrupt tar header after app/"},
      {"no end blocks", Gzip(Tar({{file, '0', "x"}}, false)),
       "read T: truncated tar data (no end after app/f)"},
      {"tar cut in an entry", Gzip(good.substr(0, 1024 + 100)),
       "read T: truncated tar data (in app/f)"},
      {"garbage after the tar end", Gzip(junk_after),
       "read T: trailing garbage after the end of the tar data"},
      {"garbage after the gzip data", gz + "junk", "read T: trailing garbage after the gzip data"},
      {"gzip cut short", gz.substr(0, gz.size() - 9), "read T: truncated gzip data"},
      {"empty", "", "read T: truncated gzip data"},
      {"not gzip", good, "read T: corrupt gzip data (incorrect header check)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string t = work.Write("T", c.gzip);
    const auto u = UnpackInto(t, work / "tree");
    ASSERT_TRUE(u.err);
    apputil::Error shown = *u.err;
    if (shown.path == t) shown.path = "T";
    EXPECT_EQ(shown.Text(), c.error);
    EXPECT_EQ(Sh("ls -A " + Quote(outside)).out, "");
  }
  // A corrupt middle is found by zlib's checks, whatever its message.
  TempDir work;
  const auto u = UnpackInto(work.Write("T", flipped), work / "tree");
  ASSERT_TRUE(u.err);
  EXPECT_EQ(u.err->Text().rfind("read " + (work / "T") + ": corrupt gzip data (", 0), 0u)
      << u.err->Text();
}

}  // namespace
}  // namespace deploy
