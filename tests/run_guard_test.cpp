// What guards a run against whatever else is on the machine: another user racing for the work
// directory, a second run, a caller's closed descriptors and ignored signals, programs with
// endless output, failures of the restore and of the uninstall list, archives left by killed
// runs, and the configuration named in back_list however it is laid out.
#include <regex>
#include <set>
#include <sstream>

#include "system.h"

namespace {

// Starts a process named demo-daemon and waits until pidof sees it (30 s at most); its id is D.
// `ended` waits up to 10 s for it to end and prints "ended STATUS", or "running".
const std::string kDaemon = WaitFor() + R"sh(
bash -c 'exec -a demo-daemon sleep 1000' & D=$!
wait_for 30 pidof demo-daemon >/dev/null
state() { sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' /proc/$D/status 2>/dev/null; }
ended() {
  if wait_for 10 '[ "$(state)" != S ]'; then wait $D; echo "ended $?"; else echo running; fi
}
)sh";

// ---------------------------------------------------------------------------------------------
// The work directory and the run's lock.

using GuardWorkDir = InstallerTest;

TEST_F(GuardWorkDir, DirectoryMadeByAnotherUserWhileTheRunMakesItIsMovedAside) {
  root.SetTimeout(std::chrono::seconds(60));
  // uid 1000 makes the work directory at the moment the installer makes it: strace answers the
  // installer's first mkdirat (it makes every directory with it; a sanitized build's runtime
  // makes its report directory with mkdir before) that the name exists and stops it there
  // (SIGSTOP) until uid 1000 has made the directory, with an archive in it that, unpacked over
  // "/" as root, would leave /etc/pwned.
  sandbox::Result r = root.Run(
      WaitFor() + R"sh(
mkdir -p /tmp/evil/etc && echo pwned >/tmp/evil/etc/pwned
tar -cjf /tmp/evil.bz2 -C /tmp/evil etc && chmod 644 /tmp/evil.bz2
ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -o /tmp/trace -e trace=mkdirat \
  -e inject=mkdirat:error=EEXIST:signal=SIGSTOP:when=1 /opt/pkg/demo/installer |
  head -n 1 | sed 's/unsafe-[0-9]\{14\}-[A-Za-z0-9]\{8\}$/unsafe-STAMP/' &
wait_for 30 grep -qs stopped.by.SIGSTOP /tmp/trace || echo "the installer never stopped at its mkdir"
)sh" + kAsUser +
      R"sh(sh -c 'mkdir -m 755 /tmp/databack && cp /tmp/evil.bz2 /tmp/databack/app-config-demo.bz2'
kill -CONT $(pidof installer)
wait
echo "work directory of uid $(stat -c %u /tmp/databack)"
ls /tmp/databack.unsafe-*
test -e /etc/pwned && echo "/etc/pwned made"
true
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[Error] unsafe work directory /tmp/databack (owned by another user): moved to "
            "/tmp/databack.unsafe-STAMP\nwork directory of uid 0\napp-config-demo.bz2\n")
      << "the race was not won";
  EXPECT_EQ(r.err, "");
}

TEST_F(GuardWorkDir, SecondRunStopsBeforeAnythingChanges) {
  root.AddInstaller("/opt/pkg/other");
  Pkg("etc/demo.conf", "new\n");
  root.Write("/opt/pkg/other/etc/other.conf", "new\n");
  const std::string stop = "TIME lock /tmp/databack/lock: another run is in progress\n";
  const struct {
    const char* name;
    std::string run;
  } cases[] = {
      {"same package, lock held by flock(1)",
       "mkdir -m 755 /tmp/databack && flock /tmp/databack/lock /opt/pkg/demo/installer"},
      {"another package, lock held by flock(1)",
       "mkdir -m 755 /tmp/databack && flock /tmp/databack/lock /opt/pkg/other/installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Result r = root.Run(c.run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Untimed(r.err), stop);
    EXPECT_EQ(root.Changes(),
              (std::vector<std::string>{"M /tmp dir 1777", "A /tmp/databack dir 0755",
                                        "A /tmp/databack/lock file 0644"}))
        << root.ChangesText();
    root.Run("rm -r /tmp/databack");
  }

  // Started by a run's own post-install script, while that run holds the lock; the scripts do not
  // get the lock's descriptor.
  Pkg("install.sh",
      "#!/bin/sh\n"
      "for f in /proc/$$/fd/*; do readlink $f; done | grep -c /tmp/databack/lock\n"
      "for p in demo other; do\n"
      "  [ -n \"$INNER\" ] || INNER=1 /opt/pkg/$p/installer 2>&1; echo \"$p: exit $?\"\n"
      "done\n",
      0755);
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Untimed(r.out.substr(r.out.find(" Output:\n") + 9)),
            "0\n" + stop + "demo: exit 1\n" + stop + "other: exit 1\n\n" + Completed(3));
  EXPECT_FALSE(root.Read("/etc/other.conf").has_value()) << "the second run changed nothing";

  // A lock file left by an older run, readable by all, is made root's alone; then another user
  // cannot open it, and so cannot hold the lock to stop every run. The other user's flock runs
  // to its end first, saying why it failed (or "held" where it could take the lock).
  sandbox::Result held = root.Run(
      std::string("chmod 644 /tmp/databack/lock && /opt/pkg/other/installer >/dev/null && ") +
      "stat -c %a /tmp/databack/lock && " + kAsUser +
      "flock -n /tmp/databack/lock echo held 2>&1; "
      "echo \"flock $?\"; /opt/pkg/demo/installer 2>&1 | tail -n 1");
  EXPECT_EQ(held.out,
            "600\nflock: cannot open lock file /tmp/databack/lock: Permission denied\nflock 66\n"
            "install complete!!!\n")
      << held.err;
}

TEST_F(GuardWorkDir, LeftoversOfTheRunsOwnArchiveAreRemovedAtStartUp) {
  // A run killed while it wrote the archive left it under its temporary name.
  ASSERT_EQ(root.Prepare("mkdir -m 755 /tmp/databack && cd /tmp/databack && "
                         "touch app-config-demo.bz2-20240101000000 app-config-demo.bz2-2024 "
                         "app-config-other.bz2-20240101000000 app-config-demo.bz2-2024010100000x")
                .status,
            0);
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(root.Run("ls /tmp/databack").out,
            "app-config-demo.bz2-2024\napp-config-demo.bz2-2024010100000x\n"
            "app-config-other.bz2-20240101000000\njson-demo\nlock\n");
}

TEST_F(GuardWorkDir, PackageRootReachedThroughALinkCountsItsFiles) {
  root.AddInstaller("/srv/pkg/linked");
  root.Write("/srv/pkg/linked/usr/share/linked/a", "a\n");
  root.Write("/srv/pkg/linked/usr/share/linked/b", "b\n");
  root.Symlink("/srv/pkg/linked", "/opt/pkg/linked");
  sandbox::Result r = root.Run("/opt/pkg/linked/installer");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> docs = StatusWrites(r.out);
  ASSERT_EQ(docs.size(), 4u) << r.out;
  EXPECT_EQ(docs[0], Doc(0, 3, 0, "clean base space"));
  EXPECT_EQ(docs[2], Doc(2, 3, 0, "update sys app"));
  EXPECT_EQ(docs[3], Doc(3, 3, 1, "update sys app"));
}

// ---------------------------------------------------------------------------------------------
// What the caller leaves: closed standard descriptors, ignored and blocked signals.

using GuardCaller = InstallerTest;

TEST_F(GuardCaller, ClosedStandardDescriptorsLoseNoProcessId) {
  Pkg("kill_list", "demo-daemon\n");
  for (const char* closed : {">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    sandbox::Result r = root.Run(std::string(kDaemon) + "/opt/pkg/demo/installer " + closed +
                                 "\necho \"exit $?\"; ended; cat /tmp/databack/json-demo\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "exit 0\nended 137\n" + Doc(2, 2, 1, "update sys app")) << "not killed";
    root.Run("rm -r /tmp/databack");
  }
}

TEST_F(GuardCaller, IgnoredAndBlockedSignalsReachNeitherTheRunNorItsPrograms) {
  // With SIGCHLD ignored, children were reaped behind the runner's back: a script's background
  // process then held the run for ever. The scripts see default dispositions and no mask.
  root.SetTimeout(std::chrono::seconds(60));
  Pkg("install.sh", "#!/bin/sh\nsleep 600 &\ngrep -E '^Sig(Blk|Ign)' /proc/self/status\nexit 4\n",
      0755);
  sandbox::Result r = root.Run(
      "env --ignore-signal=CHLD,INT,HUP,TERM --block-signal=TERM,USR1 /opt/pkg/demo/installer");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out,
                  "[OK] exec /opt/pkg/demo/install.sh\n Output:\n"
                  "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n\n"
                  "[Error] exec /opt/pkg/demo/install.sh: exit status 4\n" +
                      Completed(2)))
      << r.out;
}

TEST_F(GuardCaller, IgnoredSigchldDoesNotHideAnArchiveThatCannotBeReadBack) {
  root.Write("/etc/demo.conf", "configured\n");
  Pkg("etc/demo.conf", "packaged\n");
  Pkg("back_list", "/etc/demo.conf\n");
  // A full work directory: the status file and tar's name list get the last two pages.
  sandbox::Result r = root.Run(
      "mkdir -m 755 /tmp/databack && mount -t tmpfs -o size=64k,mode=755 tmpfs /tmp/databack && "
      "head -c 57344 /dev/zero >/tmp/databack/fill && "
      "env --ignore-signal=CHLD /opt/pkg/demo/installer; echo \"exit $?\"; cat /etc/demo.conf");
  EXPECT_EQ(r.out, Doc(0, 3, 0, "clean base space") + " \nexit 1\nconfigured\n");
  EXPECT_EQ(Untimed(r.err),
            "TIME backup /tmp/databack/app-config-demo.bz2: the archive cannot be read back\n");
}

// ---------------------------------------------------------------------------------------------
// Programs' output, the restore and the uninstall list.

using GuardReport = InstallerTest;

TEST_F(GuardReport, OutputKeptUpTo4MiB) {
  // A run that kept everything grew past its memory limit and crashed before the restore.
  const std::string cut = "[output cut at 4 MiB: the rest was left out]\n";
  std::string yes;
  for (int i = 0; i < 2 << 20; ++i) yes += "y\n";
  const struct {
    const char* name;
    std::string script, kept;
  } cases[] = {
      {"5 MiB in the foreground", "head -c 5242880 /dev/zero | tr '\\0' a",
       std::string(4 << 20, 'a') + "\n" + cut},
      {"endless output of a background process", "yes &", yes + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkg("install.sh", "#!/bin/sh\n" + c.script + "\n", 0755);
    sandbox::Result r = root.Run(
        "if [ -n \"${ASAN_OPTIONS:-}\" ]; then ASAN_OPTIONS=$ASAN_OPTIONS:hard_rss_limit_mb=500;"
        " else ulimit -v 500000; fi; /opt/pkg/demo/installer");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == Doc(0, 2, 0, "clean base space") + " \n" +
                             "[OK] exec /opt/pkg/demo/install.sh\n Output:\n" + c.kept + "\n" +
                             Completed(2))
        << r.out.size() << " bytes: " << r.out.substr(0, 200) << " ... "
        << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    root.Run("rm -r /tmp/databack");
  }
}

TEST_F(GuardReport, RestoreThatFailsSetsItsArchiveAsideAndNoLaterRunRestoresIt) {
  // 26 KB of local configuration; the first restore meets a file system with room for 16 KB. The
  // administrator then edits the configuration: the next run must keep that edit, not put back
  // the first run's archive over it.
  std::string local;
  for (int i = 0; local.size() < 26000; ++i) local += "setting" + std::to_string(i) + " = on\n";
  root.Write("/etc/demo/demo.conf", local);
  Pkg("etc/demo/demo.conf", "as shipped\n");
  Pkg("back_list", "/etc/demo/demo.conf\n");
  Pkg("install.sh", "#!/bin/sh\n[ -e /tmp/second ] || mount -t tmpfs -o size=16k tmpfs /etc/demo\n",
      0755);
  sandbox::Result r = root.Run(R"sh(
/opt/pkg/demo/installer; echo "exit $?"
umount /etc/demo; touch /tmp/second; ls /tmp/databack; echo ---
echo edited >/etc/demo/demo.conf
/opt/pkg/demo/installer; echo "exit $?"
ls /tmp/databack
tar -xjOf /tmp/databack/app-config-demo.bz2.failed-* etc/demo/demo.conf >/tmp/kept
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  static const std::regex stamp(R"(\.failed-\d{14}\n)");
  const std::string out = std::regex_replace(r.out, stamp, ".failed-STAMP\n");
  const std::string restore_failed =
      Doc(4, 4, 1, "update sys app") +
      " \n[Error] restore /tmp/databack/app-config-demo.bz2: write /etc/demo/demo.conf: no space "
      "left on device: kept as /tmp/databack/app-config-demo.bz2.failed-STAMP\n"
      "install complete!!!\nexit 0\napp-config-demo.bz2.failed-STAMP\njson-demo\nlock\n---\n";
  EXPECT_TRUE(Has(out, restore_failed)) << out;
  EXPECT_TRUE(
      out.ends_with(Completed(4) + "exit 0\napp-config-demo.bz2.failed-STAMP\njson-demo\nlock\n"))
      << out;
  EXPECT_EQ(out.find("[Error] restore"), out.rfind("[Error] restore")) << out;
  EXPECT_EQ(root.Read("/etc/demo/demo.conf"), "edited\n") << "a stale archive was restored";
  EXPECT_TRUE(root.Read("/tmp/kept") == local) << "the set-aside archive lost the configuration";
}

TEST_F(GuardReport, RecordsThatDoNotFitAreReported) {
  // Long names fill the list's one free page part way through a line.
  std::set<std::string> targets;
  std::string remove_list;
  for (int i = 10; i < 40; ++i) {
    const std::string target = "/usr/share/demo/" + std::to_string(i) + std::string(150, 'n');
    Pkg(target.substr(1), std::to_string(i));
    targets.insert(target);
    const std::string removed = "/srv/" + std::to_string(i) + std::string(150, 'r');
    remove_list += removed + "\n";
    targets.insert(removed);
  }
  Pkg("remove_list", remove_list);
  sandbox::Result r = root.Run(
      "mount -t tmpfs -o size=16k tmpfs /usr/local/uninstall && "
      "head -c 8000 /dev/zero >/usr/local/uninstall/fill && /opt/pkg/demo/installer && "
      "echo --- && cat /usr/local/uninstall/demo");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = r.out.substr(0, r.out.find("---\n"));
  std::set<std::string> listed;
  std::istringstream lines(r.out.substr(r.out.find("---\n") + 4));
  for (std::string line; std::getline(lines, line);) listed.insert(line);
  EXPECT_GT(listed.size(), 0u);
  EXPECT_LT(listed.size(), targets.size());
  // Each path is either in the list, whole, or reported; never both, never neither.
  for (const std::string& t : targets) {
    const bool reported = Has(out, "[Error] record " + t + ": no space left on device\n");
    EXPECT_NE(listed.count(t) == 1, reported) << t;
  }
  for (const std::string& l : listed) EXPECT_TRUE(targets.count(l)) << "not a whole path: " << l;
}

// ---------------------------------------------------------------------------------------------
// back_list: what it names is saved, wherever and however it is laid out, and only root reads it.

using GuardBackup = InstallerTest;

TEST_F(GuardBackup, NamedConfigurationComesBackWhereItLies) {
  const struct {
    const char* name;
    std::string prepare, list, shipped, config;
    std::string cwd;
  } cases[] = {
      // A common appliance layout: the configuration directory lies on a data partition.
      {"link to a directory",
       "mkdir -p /data/demo && echo local >/data/demo/demo.conf && ln -s /data/demo /etc/demo",
       "/etc/demo\n", "etc/demo/demo.conf", "/data/demo/demo.conf", "/"},
      {"relative entry, started from the package", "echo local >/etc/demo.conf", "etc/demo.conf\n",
       "etc/demo.conf", "/etc/demo.conf", kPkg},
      {"relative pattern, started from the package",
       "mkdir -p /etc/demo.d && echo local >/etc/demo.d/a.conf", "etc/demo.d/*.conf\n",
       "etc/demo.d/a.conf", "/etc/demo.d/a.conf", kPkg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    ASSERT_EQ(r0.Prepare(c.prepare).status, 0);
    r0.Write(std::string(kPkg) + "/back_list", c.list);
    r0.Write(std::string(kPkg) + "/" + c.shipped, "as shipped\n");
    r0.Write(std::string(kPkg) + "/install.sh",
             "#!/bin/sh\nstat -c '%a %U' /tmp/databack/app-config-demo.bz2\ncat " + c.config + "\n",
             0755);
    sandbox::Result r = r0.Run(std::string(kPkg) + "/installer", c.cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only root may read the saved configuration; the update reached it.
    EXPECT_TRUE(Has(r.out, " Output:\n600 root\nas shipped\n\n")) << r.out;
    EXPECT_TRUE(Has(r.out, Completed(4))) << r.out;
    EXPECT_EQ(r0.Read(c.config), "local\n");
  }
}

TEST_F(GuardBackup, SixtyThousandMatchingFilesAreSaved) {
  root.SetTimeout(std::chrono::seconds(300));
  // Their names alone are more than a command line may hold (2 MiB with an 8 MiB stack).
  ASSERT_EQ(root.Prepare("mkdir -p /etc/demo.d && cd /etc/demo.d && seq -f "
                         "'setting-%06g-with-a-name-long-enough-to-fill-argument-space.conf' "
                         "1 60000 | xargs touch")
                .status,
            0);
  Pkg("back_list", "/etc/demo.d/*.conf\n");
  const std::string some =
      "/etc/demo.d/setting-030000-with-a-name-long-enough-to-fill-argument-space.conf";
  Pkg("install.sh", "#!/bin/sh\necho changed >" + some + "\n", 0755);
  sandbox::Result r = root.Run("ulimit -s 8192; /opt/pkg/demo/installer");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, Completed(3))) << r.out;
  EXPECT_EQ(root.Read(some), "") << "not restored";
}

}  // namespace
