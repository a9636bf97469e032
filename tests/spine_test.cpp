// Start-up and the run's skeleton: where the package root is taken from, the paths derived from
// it, the checks of the work directory and the uninstall list, and the run's first and last words.
#include "system.h"

namespace {

using StartUp = InstallerTest;

TEST_F(StartUp, PackageRootFromEachWayOfStarting) {
  Pkg("usr/share/demo/a", "a\n");
  root.Mkdir("/opt/other");
  const struct {
    const char* name;
    std::string script, cwd;
  } cases[] = {
      {"absolute path", "/opt/pkg/demo/installer", "/opt/other"},
      {"relative from inside", "./installer", kPkg},
      {"relative with dots", "../pkg/demo/installer", "/opt/other"},
      // A bare name found through PATH: the package root is the working directory.
      {"bare name", "PATH=/opt/pkg/demo:$PATH installer", "/opt/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Result r = Install(c.script, c.cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool bare = std::string(c.name) == "bare name";
    // The file below the package root lands where the root says, or nowhere at all.
    EXPECT_EQ(r.out.find("[OK] update /opt/pkg/demo/usr/share/demo/a -> /usr/share/demo/a\n") !=
                  std::string::npos,
              !bare)
        << r.out;
    // The application's name is the package root's last element.
    EXPECT_EQ(root.Read(bare ? "/tmp/databack/json-other" : "/tmp/databack/json-demo").has_value(),
              true);
    root.Run("rm -rf /tmp/databack /usr/share/demo");
  }
}

TEST_F(StartUp, EmptyPackageWritesStatusTwiceAndCompletes) {
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  // The package holds one file: the installer itself.
  EXPECT_EQ(r.out, Doc(0, 1, 0, "clean base space") + " \n" + Doc(1, 1, 1, "update sys app") +
                       " \n" + "install complete!!!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(root.Read("/tmp/databack/json-demo"), Doc(1, 1, 1, "update sys app"));
}

TEST_F(StartUp, WorkDirectoryCreatedOrLeftAlone) {
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(root.ChangesText().find("A /tmp/databack dir 0755"), std::string::npos)
      << root.ChangesText();

  sandbox::Root present;
  present.Mkdir("/tmp/databack", 0700);
  PrepareSystem(present);
  r = present.Run("/opt/pkg/demo/installer");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      present.Changes(),
      (std::vector<std::string>{
          "M /tmp dir 1777", "M /tmp/databack dir 0700", "A /tmp/databack/json-demo file 0644",
          "A /tmp/databack/lock file 0600", "M /usr dir 0755", "M /usr/local dir 0755",
          "M /usr/local/version dir 0755", "A /usr/local/version/demo file 0644"}))
      << present.ChangesText();
}

// (An unsafe work directory is moved aside and the run goes on: tests/work_dir_test.cpp.)
TEST_F(StartUp, UnusableUninstallListStopsBeforeAnyPhase) {
  const struct {
    const char* name;
    std::string prepare, fatal;
  } cases[] = {
      {"uninstall directory missing", "rm -r /usr/local/uninstall",
       "open /usr/local/uninstall/demo: no such file or directory"},
      {"uninstall directory a file", "rm -r /usr/local/uninstall && touch /usr/local/uninstall",
       "open /usr/local/uninstall/demo: not a directory"},
      {"uninstall list a directory", "mkdir /usr/local/uninstall/demo",
       "open /usr/local/uninstall/demo: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    // Every phase would leave a trace: a process to stop, a backup, a removal, a copy.
    r0.Write("/opt/pkg/demo/kill_list", "sleep\n");
    r0.Write("/opt/pkg/demo/back_list", "/etc/victim\n");
    r0.Write("/opt/pkg/demo/remove_list", "/etc/victim\n");
    r0.Write("/opt/pkg/demo/etc/demo.conf", "x\n");
    r0.Write("/etc/victim", "v\n");
    ASSERT_EQ(r0.Prepare(c.prepare).status, 0);
    const sandbox::Result r =
        r0.Run("sleep 600 & /opt/pkg/demo/installer; echo \"exit $?\"; kill -0 $! && echo alive");
    EXPECT_EQ(r.out, "exit 1\nalive\n") << "nothing printed, nothing stopped";
    EXPECT_EQ(Untimed(r.err), "TIME " + c.fatal + "\n");
    EXPECT_EQ(r0.ChangesText(), "") << "nothing may change";
  }
}

}  // namespace
