// Faults injected inside the throwaway root while the installer runs, each with the messages and
// exit status it must give. How each fault is made (the run is root, so permissions alone stop
// nothing):
// - a full file system: a small tmpfs mounted over a target directory, or over the list's
//   directory, by the run's own script;
// - a read-only target: a read-only bind mount of the directory onto itself;
// - a package file that cannot be opened: a bind mount of a write-only kernel setting (root too
//   gets "permission denied"), or a socket ("no such device or address"); one whose reads fail: a
//   bind mount of a live process's memory file (regular, and reading its first page gives an I/O
//   error); a named pipe; a device node;
// - a package file or directory that cannot be opened or listed: mode 000 with the installer
//   started as uid 0 but without the capabilities that override file permissions (as in a
//   confined container);
// - a work directory that cannot be written: /tmp/databack on a full tmpfs.
// Mounts made by a run vanish with it and their writes never reach the overlay's upper layer, so
// what the installer left on them is looked at by the same script after it ends.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <set>
#include <sstream>

#include "apputil/fd.h"
#include "system.h"

namespace {

constexpr const char* kProbe = "@@probe\n";

// The installer's output and status, and what the script's commands after it printed.
struct Outcome {
  sandbox::Result run;
  std::string probe;
};

// Runs `before` in the run's namespace, then `installer`, then `after`.
Outcome RunAround(sandbox::Root& root, const std::string& before, const std::string& after = "",
                  const std::string& installer = "/opt/pkg/demo/installer") {
  const std::string script = "{ " + before +
                             "\n} || { echo 'fault setup failed' >&2; exit 125; }\n" + installer +
                             "\ns=$?\nprintf '" + kProbe + "'\n" + after + "\nexit $s\n";
  Outcome o{root.Run(script), ""};
  const size_t mark = o.run.out.find(kProbe);
  if (mark != std::string::npos) {
    o.probe = o.run.out.substr(mark + std::strlen(kProbe));
    o.run.out.erase(mark);
  }
  return o;
}

using FaultsTarget = InstallerTest;

TEST_F(FaultsTarget, FullFileSystemKeepsOldContentAndLeavesNoTemporaryCopy) {
  // The target directory is a 64 KiB file system. In walk order:
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> old;  // on the full file system before the run
    bool fits;
  } cases[] = {
      {"big", std::string(256 * 1024, 'b'), "old", false},
      {"fresh", std::string(256 * 1024, 'f'), std::nullopt, false},
      // The failed copies' space is given back: the next file fits.
      {"small", "tiny", std::nullopt, true},
  };
  root.Mkdir("/srv/full");
  std::string old, out = Started(4), probe;
  long now = 0;
  for (const auto& c : cases) {
    const std::string target = std::string("/srv/full/") + c.name;
    Pkg(target.substr(1), c.content);
    if (c.old) old += " && printf " + *c.old + " >" + target;
    if (c.fits) {
      out += SafeCopy(target) + Updated(target);
      ++now;
    } else {
      out += "[Failed]: safe copy " + target + "-STAMP to " + target + "\n" + CantUpdate(target);
    }
    out += Doc(now, 4, 0, "update sys app") + " \n";
    // Only the old file, untouched, and the one that fitted; no temporary copy.
    if (c.fits || c.old) probe += std::string(c.name) + ": " + (c.fits ? c.content : *c.old) + "\n";
  }
  Outcome o =
      RunAround(root, "mount -t tmpfs -o size=64k,mode=0755 tmpfs /srv/full" + old,
                "cd /srv/full && for f in * .*; do [ -f \"$f\" ] && echo \"$f: $(cat $f)\"; done");
  ExpectCompleted(o.run, 4);
  EXPECT_EQ(Unstamped(o.run.out), out + Completed(4));
  EXPECT_EQ(o.probe, probe);
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), "/srv/full/small\n");
}

TEST_F(FaultsTarget, FullFileSystemGivesEachFileTheSpaceItWouldHaveAlone) {
  // Two 6 MiB files for an 8 MiB file system: the first in walk order fits, the second cannot,
  // however the copies made ahead of the walk happened to share the space. Repeated on fresh
  // file systems, as long as time allows and at least 5 times.
  const std::string six(6 << 20, 'x');
  Pkg("srv/full/a", six);
  Pkg("srv/full/b", six);
  root.Mkdir("/srv/full");
  const sandbox::Result r = root.Run(
      Repeated("  mount -t tmpfs -o size=8m,mode=0755 tmpfs /srv/full || exit 125\n"
               "  /opt/pkg/demo/installer >/dev/null; s=$?\n"
               "  printf '%s' \"$s\"; (cd /srv/full && for f in * .*; do\n"
               "    [ -f \"$f\" ] && printf ' %s:%s' \"$f\" \"$(wc -c <\"$f\")\"; done); echo\n"
               "  umount /srv/full",
               {5, 20, 60}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> runs = Lines(r.out);
  ASSERT_GE(runs.size(), 5u) << r.out;
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i], "0 a:" + std::to_string(six.size())) << "run " << i;
  }
}

TEST_F(FaultsTarget, ReadOnlyTargetDirectoryFailsEachEntryVisibly) {
  Pkg("usr/share/ro/file", "f\n");
  root.Symlink("file", std::string(kPkg) + "/usr/share/ro/link");
  Pkg("usr/share/ro/sub/deeper", "d\n");
  Pkg("usr/share/rw/file", "w\n");
  root.Mkdir("/usr/share/ro");
  Outcome o = RunAround(root,
                        "mount --bind /usr/share/ro /usr/share/ro && "
                        "mount -o remount,ro,bind /usr/share/ro");
  ExpectCompleted(o.run, 4);
  for (const char* target :
       {"/usr/share/ro/file", "/usr/share/ro/link", "/usr/share/ro/sub/deeper"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(Has(o.run.out, CantUpdate(target))) << o.run.out;
  }
  // The temporary copy could not even be created: the copy itself reports nothing.
  EXPECT_FALSE(Has(o.run.out, "safe copy /usr/share/ro/")) << o.run.out;
  EXPECT_TRUE(Has(o.run.out, Updated("/usr/share/rw/file"))) << o.run.out;
  EXPECT_EQ(ChangedBelow(root, "/usr/share/ro"), std::vector<std::string>{});
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), "/usr/share/rw/file\n");
  // Three failed files, one written: the status file went up once.
  EXPECT_EQ(root.Read("/tmp/databack/json-demo"), Doc(4, 4, 1, "update sys app"));
}

using FaultsLimits = InstallerTest;

TEST_F(FaultsLimits, InheritedLimitsStopNoRun) {
  // A file over the inherited file-size limit, and a package deeper than the inherited limit of
  // open files allows. A soft limit is raised to the hard one; a hard file-size limit fails that
  // one file visibly, and the run goes on.
  const std::string big(2 << 20, 'b');
  std::string deep = "srv/limits/deep";
  for (int i = 0; i < 100; ++i) deep += "/d";
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard);
    sandbox::Root fresh;
    PrepareSystem(fresh);
    fresh.Write(std::string(kPkg) + "/srv/limits/big", big);
    fresh.Write(std::string(kPkg) + "/" + deep + "/f", "bottom\n");
    const sandbox::Result r = fresh.Run(std::string("prlimit --nofile=64: --fsize=1048576") +
                                        (hard ? "" : ":") + " /opt/pkg/demo/installer");
    ExpectCompleted(r, 3);
    EXPECT_EQ(fresh.Read("/" + deep + "/f"), "bottom\n");
    if (hard) {
      EXPECT_TRUE(Has(r.out, CantUpdate("/srv/limits/big"))) << r.out;
      EXPECT_EQ(fresh.Read("/srv/limits/big"), std::nullopt);
    } else {
      EXPECT_TRUE(fresh.Read("/srv/limits/big") == big) << r.out;
    }
  }
}

using FaultsPackage = InstallerTest;

TEST_F(FaultsPackage, UnreadablePackageFilesAreReportedAndNotCounted) {
  const std::string dir = std::string(kPkg) + "/usr/share/un";
  Pkg("usr/share/un/eacces", "");  // mount points
  Pkg("usr/share/un/eio", "");
  Pkg("usr/share/un/ok", "ok\n");
  ASSERT_EQ(
      root.Prepare("mknod -m 644 " + dir + "/dev c 1 3 && mkfifo -m 644 " + dir + "/fifo").status,
      0);
  Outcome o = RunAround(root,
                        // Root may not read a write-only kernel setting.
                        "mount --bind /proc/sys/vm/drop_caches " + dir +
                            "/eacces && "
                            // Reading address 0 of a process's memory fails with an I/O error.
                            "{ sleep 600 & } && mount --bind /proc/$!/mem " +
                            dir +
                            "/eio && "
                            "! cat " +
                            dir + "/eacces 2>/dev/null && ! cat " + dir + "/eio 2>/dev/null");
  ExpectCompleted(o.run, 6);
  for (const char* name : {"dev", "eacces", "eio", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Has(o.run.out, CantUpdate(std::string("/usr/share/un/") + name))) << o.run.out;
  }
  EXPECT_FALSE(Has(o.run.out, "safe copy /usr/share/un/dev")) << "nothing copied";
  EXPECT_TRUE(Has(o.run.out, Updated("/usr/share/un/ok"))) << o.run.out;
  // One status write per file; only the readable one counts.
  const std::vector<std::string> docs = StatusWrites(o.run.out);
  ASSERT_EQ(docs.size(), 7u) << o.run.out;
  EXPECT_EQ(docs[5], Doc(1, 6, 0, "update sys app"));
  EXPECT_EQ(ChangedBelow(root, "/usr/share/un"),
            (std::vector<std::string>{"A /usr/share/un dir 0755", "A /usr/share/un/ok file 0644"}));
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), "/usr/share/un/ok\n");
}

// uid 0 without the capabilities that override file permissions.
constexpr const char* kConfined =
    "setpriv --inh-caps=-dac_override,-dac_read_search "
    "--bounding-set=-dac_override,-dac_read_search /opt/pkg/demo/installer";

TEST_F(FaultsPackage, DirectoryThatCannotBeListedIsReportedAndSkipped) {
  Pkg("usr/share/demo/closed/inside", "i\n");
  root.Mkdir(std::string(kPkg) + "/usr/share/demo/closed", 0);
  Pkg("usr/share/demo/secret", "s\n", 0);
  Pkg("usr/share/demo/zz", "z\n");
  Outcome o = RunAround(root, "true", "", kConfined);
  // The count cannot see into the closed directory either.
  ExpectCompleted(o.run, 3);
  EXPECT_TRUE(Has(o.run.out,
                  "[Error] update /opt/pkg/demo/usr/share/demo/closed -> open "
                  "/opt/pkg/demo/usr/share/demo/closed: permission denied \n"))
      << o.run.out;
  EXPECT_TRUE(Has(o.run.out, CantUpdate("/usr/share/demo/secret"))) << o.run.out;
  // The walk goes on after both.
  EXPECT_TRUE(Has(o.run.out, Updated("/usr/share/demo/zz"))) << o.run.out;
  EXPECT_FALSE(Has(o.run.out, "inside")) << o.run.out;
  // The directory is mirrored with its mode; nothing below it.
  EXPECT_EQ(
      ChangedBelow(root, "/usr/share/demo"),
      (std::vector<std::string>{"A /usr/share/demo dir 0755", "A /usr/share/demo/closed dir 0000",
                                "A /usr/share/demo/zz file 0644"}));
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), "/usr/share/demo/zz\n");
}

using FaultsLists = InstallerTest;

TEST_F(FaultsLists, ListFilesThatAreDirectoriesReadAsEmpty) {
  for (const char* name : {"kill_list", "back_list", "remove_list"}) {
    root.Mkdir(std::string(kPkg) + "/" + name);
  }
  Pkg("etc/demo.conf", "new\n");
  root.Write("/etc/demo.conf", "old\n");
  sandbox::Result r = Install();
  // Nothing to stop, save or remove; the directories themselves are root-level package
  // directories, mirrored under "/" like any other.
  EXPECT_EQ(Unstamped(r.out), Doc(0, 2, 0, "clean base space") +
                                  " \n"
                                  "[OK]: safe copy /etc/demo.conf-STAMP to /etc/demo.conf\n" +
                                  Updated("/etc/demo.conf") + Doc(1, 2, 0, "update sys app") +
                                  " \n" + Doc(2, 2, 1, "update sys app") +
                                  " \ninstall complete!!!\n");
  ExpectCompleted(r, 2);
  EXPECT_EQ(root.Changes(), (std::vector<std::string>{
                                "A /back_list dir 0755",
                                "M /etc dir 0755",
                                "M /etc/demo.conf file 0644",
                                "A /kill_list dir 0755",
                                "A /remove_list dir 0755",
                                "M /tmp dir 1777",
                                "A /tmp/databack dir 0755",
                                "A /tmp/databack/json-demo file 0644",
                                "A /tmp/databack/lock file 0600",
                                "M /usr dir 0755",
                                "M /usr/local dir 0755",
                                "M /usr/local/uninstall dir 0755",
                                "A /usr/local/uninstall/demo file 0644",
                                "M /usr/local/version dir 0755",
                                "A /usr/local/version/demo file 0644",
                            }))
      << root.ChangesText();
}

TEST_F(FaultsLists, ListFilesWithoutEndReadAsEmpty) {
  // A named pipe nobody writes to would hold the run at open; /dev/zero would be read until
  // memory runs out (the run is capped at 2 GB, so a regression fails instead of swapping).
  const struct {
    const char* name;
    std::string make;  // shell, with L the list's path
    long total;        // links are not counted among the package's files
  } cases[] = {
      {"named pipe", "mkfifo $L", 4},
      {"zero device node", "mknod $L c 1 5", 4},
      {"link to /dev/zero", "ln -s /dev/zero $L", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    r0.SetTimeout(std::chrono::seconds(60));
    PrepareSystem(r0);
    std::string make;
    for (const char* name : {"kill_list", "back_list", "remove_list"}) {
      make += "L=/opt/pkg/demo/" + std::string(name) + "; " + c.make + "; ";
    }
    ASSERT_EQ(r0.Prepare(make).status, 0);
    // A sanitized installer (scripts/sanitize) cannot start under ulimit -v: its own RSS limit
    // stands in.
    sandbox::Result r = r0.Run(
        "if [ -n \"${ASAN_OPTIONS:-}\" ]; then ASAN_OPTIONS=$ASAN_OPTIONS:hard_rss_limit_mb=2000;"
        " else ulimit -v 2000000; fi; /opt/pkg/demo/installer");
    ExpectCompleted(r, c.total);
    EXPECT_FALSE(Has(r.out, "\nkill ")) << r.out;
    EXPECT_FALSE(Has(r.out, "\nclean ")) << r.out;
    EXPECT_EQ(r0.Read("/usr/local/uninstall/demo"), std::nullopt);
  }
}

// Creates a Unix socket at the host path `path`; "" or what failed.
std::string MakeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return path + ": name too long for a socket";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const apputil::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return path + ": " + std::strerror(errno);
  }
  return "";
}

TEST_F(FaultsLists, ListFileThatCannotBeOpenedStopsBeforeAnyChange) {
  // The other lists name what each phase would act on: a process to stop, a configuration to
  // save, a path to remove; and the service script would leave a log.
  const struct {
    const char* name;
    std::string content;
  } lists[] = {
      {"kill_list", "sleep\n"}, {"back_list", "/etc/demo.conf\n"}, {"remove_list", "/srv/file\n"}};
  const struct {
    const char* name;
    bool socket;          // the list is a socket (opening it fails even for root)
    std::string prepare;  // in the setup, with L the list's path
    std::string before;   // in the run, before the installer
    const char* installer;
    std::string reason;
  } ways[] = {
      {"socket", true, "", "true", "/opt/pkg/demo/installer", "no such device or address"},
      {"write-only", false, "", "mount --bind /proc/sys/vm/drop_caches $L",
       "/opt/pkg/demo/installer", "permission denied"},
      {"mode 000, confined root", false, "chmod 000 $L", "true", kConfined, "permission denied"},
  };
  for (const auto& bad : lists) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(bad.name) + ", " + way.name);
      sandbox::Root r0;
      PrepareSystem(r0);
      r0.Write("/etc/init.d/demo", "#!/bin/sh\necho \"$*\" >/tmp/service.log\n", 0755);
      r0.Write("/etc/demo.conf", "conf\n");
      r0.Write("/srv/file", "f\n");
      r0.Write(std::string(kPkg) + "/etc/demo.conf", "x\n");
      const std::string list = std::string(kPkg) + "/" + bad.name;
      for (const auto& l : lists) {
        if (&l != &bad || !way.socket) r0.Write(std::string(kPkg) + "/" + l.name, l.content);
      }
      if (way.socket) {
        ASSERT_EQ(MakeSocket(r0.Setup() + list), "");
      }
      if (!way.prepare.empty()) {
        ASSERT_EQ(r0.Prepare("L=" + list + "; " + way.prepare).status, 0);
      }
      Outcome o = RunAround(r0, "L=" + list + "; sleep 600 & S=$!; " + way.before,
                            "kill -0 $S && echo alive", way.installer);
      EXPECT_EQ(o.run.status, 1);
      EXPECT_EQ(o.run.out, "") << "nothing printed";
      EXPECT_EQ(Untimed(o.run.err), "TIME open " + list + ": " + way.reason + "\n");
      EXPECT_EQ(o.probe, "alive\n") << "nothing stopped";
      EXPECT_EQ(r0.ChangesText(), "") << "nothing changed";
    }
  }
}

TEST_F(FaultsLists, ReadErrorEndsTheListWithWhatWasRead) {
  // Opening succeeds, the first read fails: the list is taken as empty, and the run goes on.
  const std::string list = std::string(kPkg) + "/remove_list";
  Pkg("remove_list", "/etc/demo.conf\n");
  Pkg("kill_list", "demo\n");
  root.Write("/etc/demo.conf", "keep\n");
  const std::string mem = "{ sleep 600 & } && mount --bind /proc/$!/mem ";
  Outcome o = RunAround(root, mem + list + " && " + mem + kPkg + "/kill_list");
  ExpectCompleted(o.run, 3);
  EXPECT_EQ(o.run.out, Doc(0, 3, 0, "clean base space") + " \n" + Doc(3, 3, 1, "update sys app") +
                           " \ninstall complete!!!\n");
  EXPECT_EQ(root.Read("/etc/demo.conf"), "keep\n");
}

using FaultsWorkPaths = InstallerTest;

TEST_F(FaultsWorkPaths, BackupThatCannotBeWrittenStopsBeforeTheConfigurationIsOverwritten) {
  const struct {
    const char* name;
    std::string before, after;
    std::string reason;
    std::string work_dir;  // what is left in the work directory
  } cases[] = {
      {"full /tmp/databack",
       // The status file and tar's list of names get the last two pages.
       "mkdir -m 755 /tmp/databack && mount -t tmpfs -o size=64k,mode=755 tmpfs /tmp/databack && "
       "head -c 57344 /dev/zero >/tmp/databack/fill",
       "ls -A /tmp/databack", "the archive cannot be read back", "fill\njson-demo\nlock\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    r0.Write(std::string(kPkg) + "/etc/demo.conf", "packaged\n");
    r0.Write(std::string(kPkg) + "/back_list", "/etc/demo.conf\n");
    r0.Write("/etc/demo.conf", "configured\n");
    Outcome o = RunAround(r0, c.before, c.after);
    // Without an archive the update would overwrite the configuration for good: the run stops
    // after the first status write, with the reason, and no partial archive is left.
    EXPECT_EQ(o.run.status, 1);
    EXPECT_EQ(o.run.out, Doc(0, 3, 0, "clean base space") + " \n");
    EXPECT_EQ(Untimed(o.run.err),
              "TIME backup /tmp/databack/app-config-demo.bz2: " + c.reason + "\n");
    EXPECT_EQ(o.probe, c.work_dir);
    EXPECT_EQ(r0.Read("/etc/demo.conf"), "configured\n");
    EXPECT_FALSE(r0.Read("/usr/local/uninstall/demo").has_value());
    EXPECT_FALSE(r0.Read("/usr/local/version/demo").has_value());
  }
}

TEST_F(FaultsWorkPaths, FullUninstallListDirectoryKeepsWholeLines) {
  // Long names fill the list's one free page part way through a line.
  std::set<std::string> targets;
  for (int i = 10; i < 40; ++i) {
    const std::string target = "/usr/share/demo/" + std::to_string(i) + std::string(150, 'n');
    Pkg(target.substr(1), std::to_string(i));
    targets.insert(target);
  }
  Outcome o = RunAround(root,
                        "mount -t tmpfs -o size=8k tmpfs /usr/local/uninstall && "
                        "head -c 4000 /dev/zero >/usr/local/uninstall/fill",
                        "cat /usr/local/uninstall/demo");
  ExpectCompleted(o.run, 31);
  // Every file is installed; the list keeps what fits, each line a whole path.
  for (const std::string& t : targets) EXPECT_TRUE(Has(o.run.out, Updated(t))) << t;
  ASSERT_FALSE(o.probe.empty());
  EXPECT_EQ(o.probe.back(), '\n') << o.probe;
  std::istringstream lines(o.probe);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(targets.count(line)) << "not a whole path: " << line;
  }
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, targets.size());
}

using FaultsScripts = InstallerTest;

TEST_F(FaultsScripts, DaemonsHoldingTheOutputDoNotHoldTheRun) {
  // Each leaves a background process holding the output pipe: one silent, one writing every
  // 10 ms, never quiet for long. A run that waited for either would be killed at the time limit.
  root.SetTimeout(std::chrono::seconds(40));
  root.Write("/etc/init.d/demo", "#!/bin/sh\n(sleep 600 &)\necho stopping\n", 0755);
  Pkg("install.sh", "#!/bin/sh\n(while :; do echo tick; sleep 0.01; done &)\necho started\n", 0755);
  sandbox::Result r = Install();
  ExpectCompleted(r, 2);
  EXPECT_TRUE(Has(r.out, "[OK] exec /opt/pkg/demo/install.sh\n Output:\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "started\n")) << r.out;
}

}  // namespace
