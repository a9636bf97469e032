// Start-up and the run's skeleton: where the package root is taken from, the paths derived from
// it, the work directory, and the run's first and last words.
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

TEST_F(StartUp, UnsafeWorkDirectoryStopsBeforeAnyPhase) {
  const struct {
    const char* name;
    std::string prepare, reason;
  } cases[] = {
      {"symlink", "ln -s /etc /tmp/databack", "is a symbolic link"},
      {"regular file", "touch /tmp/databack", "not a directory"},
      {"world-writable", "mkdir -m 1777 /tmp/databack", "writable by group or others"},
      {"group-writable", "mkdir -m 775 /tmp/databack", "writable by group or others"},
      {"foreign owner", "mkdir -m 755 /tmp/databack && chown 1000 /tmp/databack",
       "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    r0.Write("/opt/pkg/demo/kill_list", "demo-daemon\n");
    r0.Write("/opt/pkg/demo/etc/demo.conf", "x\n");
    ASSERT_EQ(r0.Prepare(c.prepare).status, 0);
    sandbox::Result r = r0.Run("/opt/pkg/demo/installer");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "no phase may run";
    EXPECT_EQ(Untimed(r.err), "TIME check work directory /tmp/databack: " + c.reason + "\n");
    EXPECT_EQ(r0.ChangesText(), "") << "nothing may change";
  }
}

}  // namespace
