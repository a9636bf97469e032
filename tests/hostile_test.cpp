// Hostile and broken packages: names made of shell syntax, control and non-UTF-8 bytes, list
// files of odd shape, deep and wide trees, names and paths at the system's limits, link loops.
// For each: no crash (exit 0), no hang (the run's time limit), no command run from a name, no
// write outside the paths the package names, every failure reported, and the uninstall list one
// whole path per line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "apputil/fd.h"
#include "system.h"

namespace {

using namespace std::string_literals;

const std::string kBase = kPkg;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The entries of messages "PREFIX ENTRY \n" in `out`, in order.
std::vector<std::string> Messages(const std::string& out, const std::string& prefix) {
  std::vector<std::string> entries;
  for (const std::string& line : Lines(out)) {
    if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() && line.back() == ' ') {
      entries.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
  }
  return entries;
}

// Names a shell, a terminal or a careless parser would take for something else.
const std::vector<std::string> kNames = {
    "with space",
    " leading space",
    "tab\there",
    "cr\rhere",
    "quote'single",
    "quote\"double",
    "semi;touch pwned",
    "$(touch pwned)",
    "`touch pwned`",
    "and&&touch pwned",
    "pipe|touch pwned",
    ">redirect",
    "-rf",
    "--help",
    "-",
    "\xff\xfe",
    "bad\x80utf8\xc3",
    "*",
    "?",
    "[a]",
    "back\\slash",
    "pct%s%n%d",
    "\x1b[31mescape",
    "~tilde",
    "#hash",
};
// A name that, printed as it is, would add a line announcing the end of the run.
const std::string kNewline = "new\ninstall complete!!!";

using HostileNames = InstallerTest;

TEST_F(HostileNames, PackageEntriesAreTakenLiterally) {
  std::vector<std::string> names = kNames;
  names.push_back(kNewline);
  for (const std::string& n : names) {
    Pkg("usr/share/hostile/files/" + n, n);
    Pkg("usr/share/hostile/dirs/" + n + "/f", "f");
    root.Symlink("../files/" + n, kBase + "/usr/share/hostile/links/" + n);
  }
  sandbox::Result r = Install();
  ExpectCompleted(r, 1 + 2 * static_cast<long>(names.size()));

  std::vector<std::string> recorded;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const std::string file = "/usr/share/hostile/files/" + n;
    const std::string inner = "/usr/share/hostile/dirs/" + n + "/f";
    const std::string link = "/usr/share/hostile/links/" + n;
    EXPECT_TRUE(Has(r.out, "[OK] linked " + Shown("../files/" + n) + " -> " + Shown(link) + "\n"));
    EXPECT_EQ(root.HostPath(link).empty(), false);
    if (n == kNewline) {
      // A line break in a path would split its uninstall-list line in two.
      EXPECT_TRUE(Has(r.out, CantUpdate(file)));
      EXPECT_TRUE(Has(r.out, CantUpdate(inner)));
      EXPECT_EQ(root.Read(file), std::nullopt);
      EXPECT_EQ(root.Read(inner), std::nullopt);
      continue;
    }
    EXPECT_TRUE(Has(r.out, Updated(file)));
    EXPECT_TRUE(Has(r.out, Updated(inner)));
    EXPECT_EQ(root.Read(file), n);
    EXPECT_EQ(root.Read(inner), "f");
    recorded.push_back(file);
    recorded.push_back(inner);
  }
  EXPECT_EQ(Count(r.out, "[Error]"), 2u) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "install complete!!!"), 1) << r.out;
  EXPECT_EQ(Sorted(Lines(root.Read("/usr/local/uninstall/demo").value_or(""))), Sorted(recorded));
  EXPECT_EQ(WrittenOutside(root, {"/usr/share/hostile"}), std::vector<std::string>{});
  EXPECT_EQ(root.Read("/tmp/databack/json-demo"),
            Doc(1 + 2 * static_cast<long>(names.size()), 1 + 2 * static_cast<long>(names.size()), 1,
                "update sys app"));
}

TEST_F(HostileNames, ListEntriesAreTakenLiterally) {
  // A script that a list entry taken as an option or a command would run.
  Pkg("usr/share/evil", "#!/bin/sh\ntouch /pwned\n", 0755);
  std::string kill_list, back_list, remove_list;
  for (const std::string& n : kNames) {
    kill_list += n + "\n";
    remove_list += "/usr/share/old/" + n + "\n";
    root.Write("/usr/share/old/" + n, "old");
    // Configuration saved, overwritten by the package, then put back.
    if (n.find_first_of(" \t*?[\\") == std::string::npos) {
      back_list += "/etc/hostile/" + n + "\n";
      root.Write("/etc/hostile/" + n, "configured " + n);
      Pkg("etc/hostile/" + n, "packaged");
    }
  }
  for (const char* option : {"--checkpoint=1 --checkpoint-action=exec=/opt/pkg/demo/usr/share/evil",
                             "--to-command=/opt/pkg/demo/usr/share/evil", "-s KILL 1"}) {
    kill_list += std::string(option) + "\n";
    back_list += std::string(option) + "\n";
  }
  Pkg("kill_list", kill_list);
  Pkg("back_list", back_list);
  Pkg("remove_list", remove_list);
  sandbox::Result r = Install();
  ExpectCompleted(r, static_cast<long>(Count(back_list, "/etc/hostile/")) + 5);

  EXPECT_EQ(Messages(r.out, "kill "), Shown(Lines(kill_list)));
  EXPECT_EQ(Messages(r.out, "clean "), Shown(Lines(remove_list)));
  std::vector<std::string> recorded = Lines(remove_list);
  recorded.push_back("/usr/share/evil");
  for (const std::string& n : kNames) {
    SCOPED_TRACE(n);
    EXPECT_EQ(root.Read("/usr/share/old/" + n), std::nullopt) << "removed";
    if (Has(back_list, "/etc/hostile/" + n + "\n")) {
      EXPECT_EQ(root.Read("/etc/hostile/" + n), "configured " + n) << "put back";
      recorded.push_back("/etc/hostile/" + n);
    }
  }
  EXPECT_EQ(Sorted(Lines(root.Read("/usr/local/uninstall/demo").value_or(""))), Sorted(recorded));
  EXPECT_EQ(root.HostPath("/pwned"), "");
  EXPECT_EQ(WrittenOutside(root, {"/usr/share/old", "/etc/hostile", "/usr/share/evil"}),
            std::vector<std::string>{});
}

using HostileLists = InstallerTest;

TEST_F(HostileLists, OddLineShapesGiveTheDecidedEntries) {
  // "/usr/share/old/" followed by "./" pairs and "c" names /usr/share/old/c at any length.
  auto path_of = [](size_t length) {
    std::string p = "/usr/share/old/";
    while (p.size() + 2 < length) p += "./";
    p.resize(length - 1, '/');
    return p + "c";
  };
  const std::string mega(1 << 20, 'x');
  const std::string piece(4096, 'x');
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> entries;
    std::vector<std::string> recorded;  // entries holding a NUL name no path: not recorded
    std::string removed;                // which of /usr/share/old/{a,b,c} go
    std::string saved;                  // which of /usr/share/cfg/{a,b,c} are saved and put back
  } cases[] = {
      {"NUL bytes",
       "/usr/share/old/a\0/etc/passwd\n/usr/share/old/b\n\0\n"s,
       {"/usr/share/old/a\0/etc/passwd"s, "/usr/share/old/b", "\0"s},
       {"/usr/share/old/b"},
       "b",
       "b"},
      {"CR-only line ends",
       "/usr/share/old/a\r/usr/share/old/b\r",
       {"/usr/share/old/a\r/usr/share/old/b\r"},
       {"/usr/share/old/a\r/usr/share/old/b\r"},
       "",
       ""},
      {"CR LF line ends",
       "/usr/share/old/a\r\n/usr/share/old/b\r\n",
       {"/usr/share/old/a", "/usr/share/old/b"},
       {"/usr/share/old/a", "/usr/share/old/b"},
       "ab",
       "ab"},
      {"4095 bytes", path_of(4095) + "\n", {path_of(4095)}, {path_of(4095)}, "c", "c"},
      // Removal goes one directory at a time, so no length of the whole path stops it; tar is
      // handed paths the system cannot take whole.
      {"4096 bytes: too long a path",
       path_of(4096) + "\n",
       {path_of(4096)},
       {path_of(4096)},
       "c",
       ""},
      {"4097 bytes: two entries",
       path_of(4096) + "q\n",
       {path_of(4096), "q"},
       {path_of(4096), "q"},
       "c",
       ""},
      {"a megabyte", mega + "\n", std::vector<std::string>(256, piece),
       std::vector<std::string>(256, piece), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    for (const char* f : {"a", "b", "c"}) {
      r0.Write("/usr/share/old/"s + f, f);
      r0.Write("/usr/share/cfg/"s + f, "configured");
      r0.Write(kBase + "/usr/share/cfg/" + f, "packaged");
    }
    // The back_list names the same shapes of paths in the package's configuration directory.
    std::string back = c.content;
    for (size_t at; (at = back.find("/usr/share/old/")) != std::string::npos;) {
      back.replace(at, 15, "/usr/share/cfg/");
    }
    r0.Write(kBase + "/kill_list", c.content);
    r0.Write(kBase + "/remove_list", c.content);
    r0.Write(kBase + "/back_list", back);
    sandbox::Result r = r0.Run("/opt/pkg/demo/installer");
    ExpectCompleted(r, 7);
    EXPECT_EQ(Messages(r.out, "kill "), Shown(c.entries));
    EXPECT_EQ(Messages(r.out, "clean "), Shown(c.entries));
    std::vector<std::string> recorded = c.recorded;
    for (const char* f : {"a", "b", "c"}) recorded.push_back("/usr/share/cfg/"s + f);
    EXPECT_EQ(Lines(r0.Read("/usr/local/uninstall/demo").value_or("")), recorded);
    for (const char* f : {"a", "b", "c"}) {
      SCOPED_TRACE(f);
      const bool removed = c.removed.find(f) != std::string::npos;
      const bool saved = c.saved.find(f) != std::string::npos;
      EXPECT_EQ(r0.Read("/usr/share/old/"s + f).has_value(), !removed);
      EXPECT_EQ(r0.Read("/usr/share/cfg/"s + f), saved ? "configured" : "packaged");
    }
    EXPECT_EQ(r0.Read("/tmp/databack/app-config-demo.bz2"), std::nullopt);
    EXPECT_EQ(WrittenOutside(r0, {"/usr/share/old", "/usr/share/cfg"}), std::vector<std::string>{});
  }
}

using HostileTree = InstallerTest;

TEST_F(HostileTree, EightHundredLevelsDeep) {
  // Each level holds its directory's files and what was prepared of them: none on the stack.
  std::string dir = "/usr/share/deep";
  for (int i = 0; i < 800; ++i) {
    dir += "/d" + std::to_string(i);
    if (i == 50) root.Symlink("../../..", kBase + dir + "/up");
  }
  Pkg(dir.substr(1) + "/bottom", "bottom");
  sandbox::Result r = Install();
  ExpectCompleted(r, 2);
  EXPECT_TRUE(Has(r.out, Updated(dir + "/bottom"))) << r.out;
  EXPECT_EQ(root.Read(dir + "/bottom"), "bottom");
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), dir + "/bottom\n");
  EXPECT_EQ(WrittenOutside(root, {"/usr/share/deep"}), std::vector<std::string>{});
}

TEST_F(HostileTree, SymlinkLoopsAreCopiedNotFollowed) {
  const std::string pkg = kBase + "/usr/share/loop/";
  root.Symlink("b", pkg + "a");
  root.Symlink("a", pkg + "b");
  root.Symlink("self", pkg + "self");
  root.Symlink("..", pkg + "up");
  root.Symlink(".", pkg + "here");
  // On the system, the directory the package fills is itself a loop.
  Pkg("usr/share/loop/dir/f", "f");
  root.Symlink("dir", "/usr/share/loop/dir");
  root.SetTimeout(std::chrono::seconds(60));
  sandbox::Result r = Install();
  ExpectCompleted(r, 2);
  for (const auto& [text, name] : std::vector<std::pair<std::string, std::string>>{
           {"b", "a"}, {"a", "b"}, {"self", "self"}, {"..", "up"}, {".", "here"}}) {
    EXPECT_TRUE(Has(r.out, "[OK] linked " + text + " -> /usr/share/loop/" + name + "\n")) << r.out;
  }
  EXPECT_TRUE(Has(r.out, CantUpdate("/usr/share/loop/dir/f"))) << r.out;
  EXPECT_EQ(Count(r.out, "[OK]"), 5u) << r.out;
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), std::nullopt);
  EXPECT_EQ(WrittenOutside(root, {"/usr/share/loop"}), std::vector<std::string>{});
  EXPECT_EQ(root.ChangedFiles(),
            (std::vector<std::string>{
                "A /tmp/databack/json-demo file 0644", "A /tmp/databack/lock file 0600",
                "A /usr/local/version/demo file 0644", "A /usr/share/loop/a link -> b",
                "A /usr/share/loop/b link -> a", "A /usr/share/loop/here link -> .",
                "A /usr/share/loop/self link -> self", "A /usr/share/loop/up link -> .."}));
}

// Makes the directory `name` in `at`, mode 0755 whatever the umask, and opens it into `out`.
// Returns 0 or the errno of the call that failed.
int MakeDirAt(int at, const std::string& name, apputil::UniqueFd& out) {
  if (mkdirat(at, name.c_str(), 0755) != 0 || fchmodat(at, name.c_str(), 0755, 0) != 0) {
    return errno;
  }
  out = apputil::UniqueFd(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return out.Valid() ? 0 : errno;
}

// Makes the file `name` in `at` holding `content`, mode 0644. Returns 0 or the errno of the call
// that failed.
int MakeFileAt(int at, const std::string& name, std::string_view content) {
  const apputil::UniqueFd f(
      openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!f.Valid()) return errno;
  if (write(f.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return errno ? errno : EIO;
  }
  return fchmod(f.Get(), 0644) == 0 ? 0 : errno;
}

// Creates, below the directory `host` (a path in the setup layer), the directories `chain` one
// inside the other, and in the last one the files `files`, the directories `dirs` (each holding
// a file "f") and the links `links` (text "x"). Relative to descriptors, so the paths may exceed
// the system's limit. Returns "" or what failed.
std::string MakeDeep(const std::string& host, const std::vector<std::string>& chain,
                     const std::vector<std::string>& files, const std::vector<std::string>& dirs,
                     const std::vector<std::string>& links) {
  auto failed = [](const std::string& what, const std::string& name, int err) {
    return what + " " + name.substr(0, 40) + ": " + std::strerror(err);
  };
  apputil::UniqueFd fd(open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return failed("open", host, errno);
  for (const std::string& c : chain) {
    apputil::UniqueFd sub;
    if (const int err = MakeDirAt(fd.Get(), c, sub)) return failed("mkdir", c, err);
    fd = std::move(sub);
  }
  for (const std::string& f : files) {
    if (const int err = MakeFileAt(fd.Get(), f, "x")) return failed("create", f, err);
  }
  for (const std::string& d : dirs) {
    apputil::UniqueFd sub;
    if (const int err = MakeDirAt(fd.Get(), d, sub)) return failed("mkdir", d, err);
    if (const int err = MakeFileAt(sub.Get(), "f", "")) return failed("create f in", d, err);
  }
  for (const std::string& l : links) {
    if (symlinkat("x", fd.Get(), l.c_str()) != 0) return failed("symlink", l, errno);
  }
  return "";
}

TEST_F(HostileNames, NamesAndPathsAtTheSystemsLimits) {
  // A temporary copy's name is the target's and 15 bytes more, cut to fit where that would pass
  // the limit of a name: every legal name is installed.
  const std::string n240(240, 'a'), n241(241, 'b'), n255(255, 'c'), d255(255, 'd'), l255(255, 'e');
  Pkg("usr/share/names/" + n240, "240");
  Pkg("usr/share/names/" + n241, "241");
  Pkg("usr/share/names/" + n255, "255");
  Pkg("usr/share/names/" + d255 + "/f", "f");
  root.Symlink("x", kBase + "/usr/share/names/" + l255);

  // Target directory T of 3900 bytes; the package path is 13 bytes longer. The walk works
  // relative to the directories it has open, so paths longer than the system's limit for a whole
  // path install like any other: files in T whose target paths are 4080, 4081 and 4083 bytes
  // (the package path then is 4096), a directory whose package path is 4096 bytes, a link at 4082.
  std::vector<std::string> chain;
  std::string t = "/usr/share/long";
  while (t.size() + 251 <= 3900) {
    chain.push_back(std::string(250, static_cast<char>('a' + chain.size() % 26)));
    t += "/" + chain.back();
  }
  chain.push_back(std::string(3900 - t.size() - 1, 'z'));
  t += "/" + chain.back();
  ASSERT_EQ(t.size(), 3900u);
  const std::string f4080(179, 'p'), f4081(180, 'q'), f4083(182, 'r'), d4096(182, 's'),
      l4082(181, 'l');
  root.Mkdir(kBase + "/usr/share/long");
  // The layers' tree is removed with a tool that takes such paths.
  struct Cleanup {
    sandbox::Root& root;
    ~Cleanup() { root.Prepare("rm -rf " + kBase + "/usr/share/long"); }
  } cleanup{root};
  ASSERT_EQ(MakeDeep(root.Setup() + kBase + "/usr/share/long", chain, {f4080, f4081, f4083},
                     {d4096}, {l4082}),
            "");

  // The deep targets are made on a tmpfs and looked at from inside the run: host paths below
  // the layers would pass the system's limit.
  sandbox::Result r = root.Run(
      "mkdir -p /usr/share/long && mount -t tmpfs tmpfs /usr/share/long && "
      "/opt/pkg/demo/installer; s=$?; echo @@; cd /usr/share/long && find . | wc -l; exit $s");
  const std::string probe = r.out.substr(r.out.rfind("@@\n") + 3);
  r.out.erase(r.out.rfind("@@\n"));
  ExpectCompleted(r, 9);

  EXPECT_TRUE(Has(r.out, Updated("/usr/share/names/" + n240)));
  EXPECT_TRUE(Has(r.out, Updated("/usr/share/names/" + n241)));
  EXPECT_TRUE(Has(r.out, Updated("/usr/share/names/" + n255)));
  EXPECT_TRUE(Has(r.out, Updated("/usr/share/names/" + d255 + "/f")));
  EXPECT_TRUE(Has(r.out, "[OK] linked x -> /usr/share/names/" + l255 + "\n"));

  EXPECT_TRUE(Has(r.out, Updated(t + "/" + f4080)));
  EXPECT_TRUE(Has(r.out, Updated(t + "/" + f4081)));
  EXPECT_TRUE(Has(r.out, Updated(t + "/" + f4083)));
  EXPECT_TRUE(Has(r.out, "[OK] linked x -> " + t + "/" + l4082 + "\n"));
  // The 16 directories of the chain, the three files, the link, the deep directory and its file.
  EXPECT_EQ(probe, "23\n");
  EXPECT_EQ(Count(r.out, "[Error]"), 0u);
  EXPECT_EQ(Lines(root.Read("/usr/local/uninstall/demo").value_or("")),
            (std::vector<std::string>{t + "/" + f4080, t + "/" + f4081, t + "/" + f4083,
                                      t + "/" + d4096 + "/f", "/usr/share/names/" + n240,
                                      "/usr/share/names/" + n241, "/usr/share/names/" + n255,
                                      "/usr/share/names/" + d255 + "/f"}));
  EXPECT_EQ(WrittenOutside(root, {"/usr/share/names", "/usr/share/long"}),
            std::vector<std::string>{});
}

TEST_F(HostileTree, HundredThousandFilesInOneDirectory) {
  constexpr int kFiles = 100000;
  // The package directory, the targets and the status file live on tmpfs file systems made by
  // the run: the same work without a wait for the disk per file (on ext4, rewriting the status
  // file in place costs a disk write; creating and removing the files costs as much again).
  root.Mkdir(kBase + "/usr/share/many");
  root.SetTimeout(std::chrono::seconds(120));
  sandbox::Result r = root.Run(
      "set -e; for d in /opt/pkg/demo/usr/share/many /usr/share/many /tmp/databack; do "
      "mkdir -p $d && mount -t tmpfs -o mode=755 tmpfs $d; done; cd /opt/pkg/demo/usr/share/many; "
      "seq -f f%06g 0 99999 | xargs sh -c 'for f; do echo $f >$f; done' sh; cd /; set +e; "
      "/opt/pkg/demo/installer; s=$?; echo @@; ls -A /usr/share/many | wc -l; "
      "cat /usr/share/many/f099999 /tmp/databack/json-demo; exit $s");
  const size_t mark = r.out.rfind("@@\n");
  ASSERT_NE(mark, std::string::npos) << r.err;
  const std::string probe = r.out.substr(mark + 3);
  r.out.erase(mark);
  ExpectCompleted(r, kFiles + 1);
  EXPECT_EQ(probe, "100000\nf099999\n" + Doc(kFiles + 1, kFiles + 1, 1, "update sys app"))
      << "every file, no temporary copy left";
  EXPECT_EQ(Count(r.out, "[OK] update "), static_cast<size_t>(kFiles));
  const std::vector<std::string> docs = StatusWrites(r.out);
  ASSERT_EQ(docs.size(), static_cast<size_t>(kFiles) + 2);
  EXPECT_EQ(docs[1], Doc(1, kFiles + 1, 0, "update sys app"));
  EXPECT_EQ(docs[kFiles], Doc(kFiles, kFiles + 1, 0, "update sys app"));
  const std::vector<std::string> list = Lines(root.Read("/usr/local/uninstall/demo").value_or(""));
  ASSERT_EQ(list.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(list.front(), "/usr/share/many/f000000");
  EXPECT_EQ(list.back(), "/usr/share/many/f099999");
  EXPECT_EQ(WrittenOutside(root, {"/usr/share/many"}), std::vector<std::string>{});
}

}  // namespace
