// Attacks on the tree update and the removal of obsolete paths by a local user who owns a
// directory the package installs into (here /var/lib/demo, owned by uid 1000, as an
// application's account owns its state directory). Each attack is run as that user inside the
// throwaway root; root's own files under /etc/guard are what the user is after.
#include "system.h"

namespace {

using TreeGuard = InstallerTest;

// `cmd` run by /bin/sh as the unprivileged user 1000.
std::string AsUser(const std::string& cmd) { return kAsUser + ("sh -c '" + cmd + "'"); }

// Root's files the attacks aim at, and the user's state directory.
void PrepareGuarded(sandbox::Root& root) {
  root.Write("/etc/guard/x", "root's x\n", 0600);
  root.Write("/etc/guard/state", "state 1\n", 0600);
  root.Write("/etc/guard/old.db", "root's db\n", 0600);
  root.Write("/etc/guard/victim", "root's secret\n", 0640);
  root.Mkdir("/var/lib/demo", 0755);
  root.Mkdir("/srv/real-sys", 0755);
  root.Symlink("real-sys", "/srv/sys");  // a system link, as /lib -> usr/lib
  ASSERT_EQ(root.Prepare("chown 1000:1000 /var/lib/demo").status, 0);
}

TEST_F(TreeGuard, LinksOnTheWayAreFollowedOnlyWhenRootOwnsThem) {
  PrepareGuarded(root);
  ASSERT_EQ(root.Prepare(AsUser("ln -s /etc/guard /var/lib/demo/data && "
                                "ln -s /etc/guard/state /var/lib/demo/state"))
                .status,
            0);
  // A root-owned link whose text passes through the user's link.
  root.Symlink("/var/lib/demo/data", "/srv/chain");
  Pkg("srv/sys/a.conf", "a\n");               // through root's link: installed
  Pkg("srv/chain/y", "y\n");                  // through root's link, then the user's: refused
  Pkg("var/lib/demo/data/x", "package x\n");  // through the user's link: refused
  root.Symlink("anything", std::string(kPkg) + "/var/lib/demo/data/lnk");
  // The user's link at the target itself, to a file of the very same content: not trusted as
  // the installed file, replaced by a copy; what it points to is neither read nor changed.
  Pkg("var/lib/demo/state", "state 1\n", 0644);

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, Updated("/srv/sys/a.conf"))) << r.out;
  EXPECT_EQ(root.Read("/srv/real-sys/a.conf"), "a\n");
  EXPECT_TRUE(Has(r.out, CantUpdate("/srv/chain/y"))) << r.out;
  EXPECT_TRUE(Has(r.out, CantUpdate("/var/lib/demo/data/x"))) << r.out;
  EXPECT_TRUE(Has(r.out, CantUpdate("/var/lib/demo/data/lnk"))) << r.out;
  EXPECT_TRUE(Has(r.out, "[OK]: safe copy /var/lib/demo/state-")) << r.out;
  EXPECT_TRUE(Has(r.out, Updated("/var/lib/demo/state"))) << r.out;
  EXPECT_EQ(root.Read("/var/lib/demo/state"), "state 1\n");
  EXPECT_EQ(ChangedBelow(root, "/var/lib/demo/state"),
            std::vector<std::string>{"M /var/lib/demo/state file 0644"});
  EXPECT_EQ(ChangedBelow(root, "/etc/guard"), std::vector<std::string>{}) << root.ChangesText();
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), "/srv/sys/a.conf\n/var/lib/demo/state\n");
}

// The installs a race is tried with: 200 where the machine is quick (about 3 s), at least 20 in
// about 30 s where it is slow, well within the root's 120 s.
constexpr Tries kRaceTries{20, 200, 30};

TEST_F(TreeGuard, SetgidDirectorySwappedForALinkNeverChangesWhatTheLinkNames) {
  PrepareGuarded(root);
  root.Mkdir(std::string(kPkg) + "/var/lib/demo/shared", 02755);
  Pkg("var/lib/demo/shared/f", "f\n");
  // The user watches for the directory made under its temporary name and puts a link to root's
  // file in its place, as fast as it can, while the installer makes the directory again and
  // again.
  const std::string attacker = R"pl(
    use POSIX qw(strftime);
    my ($d, $n) = ("/var/lib/demo", 0);
    while (1) {
      my $p = "$d/shared-" . strftime("%Y%m%d%H%M%S", localtime);
      next if -l $p;
      symlink("/etc/guard/victim", $p) if rename($p, "$d/moved-$$-" . $n++);
    })pl";
  root.Write("/tmp/attacker.pl", attacker, 0644);
  const sandbox::Result r =
      root.Run(AsUser("perl /tmp/attacker.pl") + " &\n" + AsUser("perl /tmp/attacker.pl") + " &\n" +
               Repeated("rm -rf /var/lib/demo/shared; /opt/pkg/demo/installer >/dev/null || exit 1",
                        kRaceTries) +
               "stat -c '%a' /etc/guard/victim");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "640\n") << "root's file took the new directory's mode";
}

TEST_F(TreeGuard, NamesTakenAtTheTemporaryCopysNameNeitherHoldNorSteerTheRun) {
  PrepareGuarded(root);
  Pkg("var/lib/demo/state", "state 2\n", 0644);
  Pkg("var/lib/demo/log", "log 2\n", 0644);
  ASSERT_EQ(
      root.Prepare(AsUser("echo user > /var/lib/demo/log && echo 1 > /var/lib/demo/state")).status,
      0);
  // For each second of the next 20: a named pipe where the copy of "state" would be named (a
  // writer opening it waits for a reader for ever), and a link to root's file where the copy of
  // "log" would be.
  root.SetTimeout(std::chrono::seconds(60));
  const sandbox::Result r = root.Run(
      AsUser("now=$(date +%s); for i in $(seq 0 20); do "
             "s=$(date -d @$((now + i)) +%Y%m%d%H%M%S); "
             "mkfifo /var/lib/demo/state-$s; ln -s /etc/guard/victim /var/lib/demo/log-$s; done") +
      " && /opt/pkg/demo/installer");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.ends_with("install complete!!!\n")) << r.out;
  EXPECT_EQ(root.Read("/var/lib/demo/state"), "state 2\n");
  EXPECT_EQ(root.Read("/var/lib/demo/log"), "log 2\n");
  EXPECT_EQ(ChangedBelow(root, "/etc/guard"), std::vector<std::string>{}) << root.ChangesText();
}

TEST_F(TreeGuard, ScriptsStartWhereTheWalkEndedOnlyWhenNobodyElseCanWriteThere) {
  // The walk ends in /srv/app (it holds the package's last directory, sub). The user plants a
  // module there wherever they can; a script run as root that imports from its working
  // directory (python3 -m compileall, for one) must not find it.
  const struct {
    const char* name;
    mode_t mode;
    bool user_owns;
    const char* pwd;
  } cases[] = {
      {"root's, closed", 0755, false, "/srv/app"},
      {"root's, group-writable", 0775, false, "/"},
      {"root's, writable by all", 01777, false, "/"},
      {"the user's", 0755, true, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    r0.Write(std::string(kPkg) + "/srv/app/sub/file", "f\n");
    r0.Write(std::string(kPkg) + "/install.sh", "#!/bin/sh\npwd\n", 0755);
    r0.Mkdir("/srv/app", c.mode);
    ASSERT_EQ(r0.Prepare(std::string(c.user_owns ? "chown 1000:1000 /srv/app; " : "") +
                         "chgrp 1000 /srv/app && " + kAsUser +
                         "sh -c 'echo planted >/srv/app/evil.py' || true")
                  .status,
              0);
    // Planted wherever the user could write.
    EXPECT_EQ(r0.Read("/srv/app/evil.py").has_value(), std::string(c.pwd) == "/");
    const sandbox::Result r = r0.Run(std::string(kPkg) + "/installer");
    ExpectCompleted(r, 3);
    EXPECT_TRUE(
        Has(r.out, "[OK] exec /opt/pkg/demo/install.sh\n Output:\n" + std::string(c.pwd) + "\n\n"))
        << r.out;
  }
}

TEST_F(TreeGuard, RemovalNeverPassesAnotherUsersLink) {
  PrepareGuarded(root);
  root.Write("/srv/real-sys/old.db", "old\n");
  ASSERT_EQ(root.Prepare(AsUser("ln -s /etc/guard /var/lib/demo/cache")).status, 0);
  const struct {
    const char* entry;
    const char* gone;  // what the removal takes away, or nothing
  } cases[] = {
      {"/srv/sys/old.db", "/srv/real-sys/old.db"},  // through root's link
      {"/var/lib/demo/cache/old.db", nullptr},      // through the user's link
  };
  std::string list;
  for (const auto& c : cases) list += std::string(c.entry) + "\n";
  Pkg("remove_list", list);

  const sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_TRUE(Has(r.out, "clean " + std::string(c.entry) + " \n")) << r.out;
    if (c.gone) {
      EXPECT_EQ(root.Read(c.gone), std::nullopt);
    }
  }
  EXPECT_EQ(root.Read("/etc/guard/old.db"), "root's db\n");
  EXPECT_EQ(ChangedBelow(root, "/etc/guard"), std::vector<std::string>{}) << root.ChangesText();
  // Recorded whether or not they could be removed.
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), list);
}

}  // namespace
