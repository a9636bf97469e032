// The phases around the tree update: stopping the application, saving its configuration and
// cleaning, and completion (scripts, version marker, configuration put back), each seen through
// the real installer in a throwaway root.
#include <filesystem>

#include "system.h"

namespace {

// Starts daemon-a, daemon-b and bystander (sleeps under those names) and waits until pidof sees
// them (30 s at most); their ids are exported as A_PID, B_PID, C_PID. `state ID` prints a
// process's state letter (S while it sleeps), `reaped ID` waits up to 10 s for it to end and
// prints "killed STATUS" (S if it did not end).
const std::string kDaemons = WaitFor() + R"sh(
bash -c 'exec -a daemon-a sleep 1000' & A_PID=$!
bash -c 'exec -a daemon-b sleep 1000' & B_PID=$!
bash -c 'exec -a bystander sleep 1000' & C_PID=$!
export A_PID B_PID C_PID
wait_for 30 'pidof daemon-a && pidof daemon-b && pidof bystander' >/dev/null
state() { sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' /proc/$1/status 2>/dev/null; }
reaped() {
  wait_for 10 '[ "$(state $1)" != S ]'
  if [ "$(state $1)" = S ]; then echo S; else wait $1; echo "killed $?"; fi  # not in $(...)
}
)sh";

// Fake pidof and kill, first in PATH, that log their arguments to /tmp/calls (the daemons' ids
// written as A, B, C) and then run the real ones.
constexpr const char* kLoggingTools = R"sh(#!/bin/sh
line=$(basename "$0")
for w in "$@"; do
  case $w in "$A_PID") w=A;; "$B_PID") w=B;; "$C_PID") w=C;; esac
  line="$line $w"
done
echo "$line" >>/tmp/calls
exec /usr/bin/$(basename "$0") "$@"
)sh";

// A script that appends its arguments, and whether the status file existed yet, to `log`.
std::string ArgLogger(const std::string& log) {
  return "#!/bin/sh\necho \"$# $* $(test -e /tmp/databack/json-demo && echo late || echo early)\" "
         ">>" +
         log + "\n";
}

// `out` without the safe-copy lines, whose temporary names carry the time.
std::string WithoutSafeCopy(const std::string& out) {
  std::string kept;
  for (const std::string& line : Lines(out)) {
    if (!line.starts_with("[OK]: safe copy ")) kept += line + "\n";
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Stopping the application.

using PhasesStop = InstallerTest;

TEST_F(PhasesStop, KillListKillsTheNamedProcessesOnly) {
  root.SetTimeout(std::chrono::seconds(30));
  root.Write("/opt/fake/pidof", kLoggingTools, 0755);
  root.Write("/opt/fake/kill", kLoggingTools, 0755);
  const struct {
    const char* name;
    std::string list, messages, calls;
    bool a_killed, b_killed;
  } cases[] = {
      {"two names, empty line between", "daemon-a\n\ndaemon-b\n",
       "kill daemon-a \nkill daemon-b \n",
       "pidof -- daemon-a\nkill -9 -- A\npidof -- daemon-b\nkill -9 -- B\n", true, true},
      {"process not running", "ghost\n", "kill ghost \n", "pidof -- ghost\n", false, false},
      {"several words in one entry", "ghost daemon-a\tdaemon-b\n",
       "kill ghost daemon-a\tdaemon-b \n", "pidof -- ghost daemon-a daemon-b\nkill -9 -- A B\n",
       true, true},
      {"spaces only", "   \n", "kill     \n", "pidof --\n", false, false},
      // The installer is not stopped half way by a list that names it.
      {"the installer itself", "installer\n", "kill installer \n", "pidof -- installer\n", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkg("kill_list", c.list);
    sandbox::Result r = root.Run(std::string(kDaemons) + R"sh(
PATH=/opt/fake:$PATH /opt/pkg/demo/installer; echo "exit $?"
printf 'daemon-a '; )sh" + (c.a_killed ? "reaped" : "state") +
                                 R"sh( $A_PID
printf 'daemon-b '; )sh" + (c.b_killed ? "reaped" : "state") +
                                 R"sh( $B_PID
echo "bystander $(state $C_PID)"
echo ---; cat /tmp/calls; rm /tmp/calls
)sh");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = r.out.substr(0, r.out.find('{'));
    EXPECT_EQ(head, c.messages) << "the kill messages come first";
    EXPECT_TRUE(Has(r.out, "install complete!!!\nexit 0\n")) << r.out;
    EXPECT_TRUE(Has(r.out, std::string("daemon-a ") + (c.a_killed ? "killed 137" : "S") + "\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, std::string("daemon-b ") + (c.b_killed ? "killed 137" : "S") + "\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "bystander S\n")) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find("---\n") + 4), c.calls);
  }
}

TEST_F(PhasesStop, ServiceScriptToldToStopFirst) {
  root.Write("/etc/init.d/demo", ArgLogger("/tmp/service.log"), 0755);
  const struct {
    const char* name;
    std::string kill_list;
  } cases[] = {{"without kill_list", ""}, {"after the kill_list", "ghost\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.kill_list.empty()) Pkg("kill_list", c.kill_list);
    sandbox::Result r = Install();
    ASSERT_EQ(r.status, 0) << r.err;
    // Called once, with "stop" alone, before the status file is first written.
    EXPECT_EQ(root.Read("/tmp/service.log"), "1 stop early\n");
    EXPECT_EQ(r.out.rfind(c.kill_list.empty() ? "{" : "kill ghost \n{", 0), 0u) << r.out;
    root.Run("rm -r /tmp/service.log /tmp/databack");
  }
}

// ---------------------------------------------------------------------------------------------
// Configuration backup.

using PhasesBackup = InstallerTest;

TEST_F(PhasesBackup, ArchiveHoldsExactlyTheListedPaths) {
  root.Write("/etc/demo.conf", "conf\n");
  root.Write("/etc/demo.d/a.conf", "a\n");
  root.Write("/etc/demo.d/b.conf", "b\n");
  root.Write("/etc/demo.d/notes", "n\n");
  root.Write("/etc/other.conf", "not listed\n");
  // The archive is looked at while the scripts run, before it is restored and deleted.
  Pkg("install.sh",
      "#!/bin/sh\ntar -tjf /tmp/databack/app-config-demo.bz2 | sort\nls /tmp/databack\n", 0755);
  const struct {
    const char* name;
    std::string list, archive;
  } cases[] = {
      {"line of spaces between", "/etc/demo.conf\n    \n/etc/demo.d\n",
       "etc/demo.conf\netc/demo.d/\netc/demo.d/a.conf\netc/demo.d/b.conf\netc/demo.d/notes\n"},
      {"several words, tab, trailing blanks", "/etc/demo.conf\t/etc/demo.d/notes  \n",
       "etc/demo.conf\netc/demo.d/notes\n"},
      {"pattern", "/etc/demo.d/*.conf\n", "etc/demo.d/a.conf\netc/demo.d/b.conf\n"},
      // A pattern that matches nothing stays as written; tar skips it and saves the rest.
      {"pattern matching nothing", "/etc/demo.conf /etc/none*.conf\n", "etc/demo.conf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkg("back_list", c.list);
    sandbox::Result r = Install();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "[OK] exec /opt/pkg/demo/install.sh\n Output:\n" + c.archive +
                               "app-config-demo.bz2\njson-demo\nlock\n\n"))
        << r.out;
    // Restored over unchanged files and deleted: the work directory holds the status file and
    // the lock only.
    EXPECT_EQ(root.Run("ls /tmp/databack").out, "json-demo\nlock\n");
    EXPECT_EQ(root.Read("/etc/other.conf"), "not listed\n");
    root.Run("rm -r /tmp/databack");
  }
}

TEST_F(PhasesBackup, BlankListMakesNoArchive) {
  Pkg("back_list", "\n   \n\t\n \t \n");
  Pkg("install.sh", "#!/bin/sh\nls /tmp/databack\n", 0755);
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, " Output:\njson-demo\nlock\n\n")) << r.out;
}

TEST_F(PhasesBackup, ShippedConfigurationKeepsItsOldContent) {
  root.Write("/etc/demo/demo.conf", "local setting\n", 0600);
  Pkg("etc/demo/demo.conf", "as shipped\n");
  Pkg("back_list", "/etc/demo/demo.conf\n");
  Pkg("install.sh", "#!/bin/sh\ncat /etc/demo/demo.conf\n", 0755);
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  // The package's file is installed, and seen by the scripts, before the old one is put back.
  EXPECT_TRUE(Has(r.out, "[OK] update /opt/pkg/demo/etc/demo/demo.conf -> /etc/demo/demo.conf"))
      << r.out;
  EXPECT_TRUE(Has(r.out, " Output:\nas shipped\n\n")) << r.out;
  EXPECT_EQ(root.Read("/etc/demo/demo.conf"), "local setting\n");
  EXPECT_EQ(root.Read("/tmp/databack/app-config-demo.bz2"), std::nullopt);
}

TEST_F(PhasesBackup, ArchiveOfAnInterruptedRunIsKeptAndRestored) {
  // An earlier run saved the local setting, installed the package's file and stopped.
  ASSERT_EQ(root.Prepare(R"sh(set -e
mkdir -p /tmp/saved/etc/demo /tmp/databack /etc/demo
echo 'local setting' >/tmp/saved/etc/demo/demo.conf
tar -cjf /tmp/databack/app-config-demo.bz2 -C /tmp/saved etc/demo/demo.conf
rm -r /tmp/saved
echo 'as shipped' >/etc/demo/demo.conf
)sh")
                .status,
            0);
  Pkg("etc/demo/demo.conf", "as shipped\n");
  Pkg("back_list", "/etc/demo/demo.conf\n");
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(root.Read("/etc/demo/demo.conf"), "local setting\n");
  EXPECT_EQ(root.Read("/tmp/databack/app-config-demo.bz2"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Cleaning.

using PhasesClean = InstallerTest;

TEST_F(PhasesClean, RemoveListRemovesWhatItCanAndRecordsEverything) {
  root.Write("/srv/file", "f\n");
  root.Mkdir("/srv/empty");
  root.Write("/srv/full/child", "c\n");
  root.Write("/srv/target", "t\n");
  root.Symlink("/srv/target", "/srv/link");
  root.Write("/srv/keep", "k\n");
  root.Write("/usr/local/uninstall/demo", "stale entry\n");
  const std::string entries[] = {"/srv/missing", "/srv/full", "/srv/file",
                                 "/srv/empty",   "/srv/link", "/srv/keep "};
  std::string list, messages, recorded;
  for (const std::string& e : entries) {
    list += e + "\n\n";  // empty lines are skipped
    messages += "clean " + e + " \n";
    recorded += e + "\n";
  }
  Pkg("remove_list", list);
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t first_status = r.out.find(" \n") + 2;
  EXPECT_EQ(r.out.substr(first_status, messages.size()), messages) << r.out;
  EXPECT_EQ(root.Read("/usr/local/uninstall/demo"), recorded);
  std::vector<std::string> srv;
  for (const std::string& line : root.Changes()) {
    if (line.find(" /srv") == 1) srv.push_back(line);
  }
  // The entry with a trailing blank names another path: /srv/keep stays.
  EXPECT_EQ(srv, (std::vector<std::string>{"M /srv dir 0755", "D /srv/empty", "D /srv/file",
                                           "D /srv/link"}))
      << root.ChangesText();
  EXPECT_EQ(root.Read("/srv/full/child"), "c\n");
  EXPECT_EQ(root.Read("/srv/target"), "t\n");
}

// ---------------------------------------------------------------------------------------------
// Completion, and the order of all phases.

using PhasesDone = InstallerTest;

TEST_F(PhasesDone, WholeOutputInPhaseOrder) {
  Pkg("kill_list", "ghost\n");
  Pkg("remove_list", "/srv/old\n");
  Pkg("usr/share/demo/a", "a\n");
  Pkg("usr/share/demo/b", "b\n");
  Pkg("install.sh", "#!/bin/sh\necho hi\n", 0755);
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Six files: the installer, three control files and two files to install.
  EXPECT_EQ(WithoutSafeCopy(r.out),
            "kill ghost \n" + Doc(0, 6, 0, "clean base space") + " \n" + "clean /srv/old \n" +
                "[OK] update /opt/pkg/demo/usr/share/demo/a -> /usr/share/demo/a\n" +
                Doc(1, 6, 0, "update sys app") + " \n" +
                "[OK] update /opt/pkg/demo/usr/share/demo/b -> /usr/share/demo/b\n" +
                Doc(2, 6, 0, "update sys app") + " \n" +
                "[OK] exec /opt/pkg/demo/install.sh\n Output:\nhi\n\n" +
                Doc(6, 6, 1, "update sys app") + " \n" + "install complete!!!\n");
  EXPECT_EQ(root.Read("/tmp/databack/json-demo"), Doc(6, 6, 1, "update sys app"));
}

TEST_F(PhasesDone, ScriptsRunInOrderFromTheLastDirectoryTheWalkEntered) {
  const struct {
    const char* name;
    std::vector<const char*> files, links;  // below the package root
    std::string script, cwd;                // how the installer is started
    std::string pwd;                        // where the scripts start
  } cases[] = {
      // A directory entry enters the target of the listing it is in: /usr for usr/bin.
      {"files only", {"etc/demo.conf", "usr/bin/demo"}, {}, "/opt/pkg/demo/installer", "/", "/usr"},
      // Started from elsewhere, so "/" cannot come from the caller.
      {"deepest last", {"usr/share/demo/a"}, {}, "./installer", kPkg, "/usr/share"},
      // The walk goes back to "/" to enter var; the files below it need no change of directory.
      {"back to the top", {"usr/share/demo/a", "var/state"}, {}, "./installer", kPkg, "/"},
      // A link enters its own directory.
      {"link last",
       {"usr/bin/demo"},
       {"usr/lib/libdemo.so"},
       "/opt/pkg/demo/installer",
       "/",
       "/usr/lib"},
      {"link at the root", {}, {"demo-link"}, "./installer", kPkg, "/"},
      {"nothing below the root", {}, {}, "./installer", kPkg, kPkg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    for (const char* rel : c.files) r0.Write(std::string(kPkg) + "/" + rel, rel);
    for (const char* rel : c.links) r0.Symlink("target", std::string(kPkg) + "/" + rel);
    // The arguments, the directory, and the status file as the tree update left it.
    r0.Write(std::string(kPkg) + "/install.sh",
             "#!/bin/sh\n"
             "test -e /tmp/made && echo 'makeinstall ran first'\n"
             "echo install \"$@\"; pwd\n"
             "cat /tmp/databack/json-demo\n"
             "sleep 0.1; touch /tmp/installed\n",
             0755);
    r0.Write(std::string(kPkg) + "/makeinstall",
             "#!/bin/sh\ntest -e /tmp/installed && echo 'after install.sh'; pwd; touch /tmp/made\n",
             0755);
    const long total = 3 + static_cast<long>(c.files.size());
    const long now = static_cast<long>(c.files.size());
    const std::string last_write =
        now == 0 ? Doc(0, total, 0, "clean base space") : Doc(now, total, 0, "update sys app");

    const sandbox::Result r = r0.Run(c.script, c.cwd);
    ExpectCompleted(r, total);
    EXPECT_TRUE(Has(r.out, "[OK] exec /opt/pkg/demo/install.sh\n Output:\ninstall\n" + c.pwd +
                               "\n" + last_write + "\n" +
                               "[OK] exec /opt/pkg/demo/makeinstall\n Output:\nafter install.sh\n" +
                               c.pwd + "\n\n" + Completed(total)))
        << r.out;
  }
}

TEST_F(PhasesDone, ScriptsReportedWithTheirOutputWhateverTheyDo) {
  enum Where { kInstallSh = 1, kMakeinstall = 2, kService = 4, kEverywhere = 7 };
  const struct {
    const char* name;
    int where;  // the scripts that are there, all alike
    std::string content;
    mode_t mode;
    std::string output, reason;  // in a post-install script's report
  } cases[] = {
      {"no scripts", 0, "", 0, "", ""},
      {"prints nothing", kInstallSh, "#!/bin/sh\n", 0755, "", ""},
      {"no line break at the end", kInstallSh, "#!/bin/sh\nprintf 'a\\nb'\n", 0755, "a\nb", ""},
      {"not executable", kInstallSh, "#!/bin/sh\necho never\n", 0644, "", "permission denied"},
      {"fails after printing, makeinstall alone", kMakeinstall, "#!/bin/sh\necho partial\nexit 3\n",
       0755, "partial\n", "exit status 3"},
      // The same fault in the service script and both post-install scripts. The service script's
      // outcome is not shown; the run goes on.
      {"non-zero exit everywhere", kEverywhere, "#!/bin/sh\necho partial\nexit 3\n", 0755,
       "partial\n", "exit status 3"},
      {"killed by a signal everywhere", kEverywhere, "#!/bin/sh\necho before\nkill -9 $$\n", 0755,
       "before\n", "killed by signal 9"},
      {"not executable everywhere", kEverywhere, "#!/bin/sh\necho never\n", 0644, "",
       "permission denied"},
      {"missing interpreter everywhere", kEverywhere, "#!/no/such/shell\necho never\n", 0755, "",
       "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    if (c.where & kService) r0.Write("/etc/init.d/demo", c.content, c.mode);
    long files = 1;
    std::string messages;
    for (const auto& [bit, name] :
         {std::pair{kInstallSh, "install.sh"}, std::pair{kMakeinstall, "makeinstall"}}) {
      if (!(c.where & bit)) continue;
      const std::string path = std::string(kPkg) + "/" + name;
      r0.Write(path, c.content, c.mode);
      ++files;
      // The report follows the output.
      messages += "[OK] exec " + path + "\n Output:\n" + c.output + "\n";
      if (!c.reason.empty()) messages += "[Error] exec " + path + ": " + c.reason + "\n";
    }
    sandbox::Result r = r0.Run("/opt/pkg/demo/installer");
    EXPECT_EQ(r.out, Started(files) + messages + Completed(files));
    ExpectCompleted(r, files);
    EXPECT_EQ(r0.Read("/usr/local/version/demo"), "");
  }
}

TEST_F(PhasesDone, ScriptsStandardErrorReachesTheInstallersOwn) {
  // A script that fails for want of a command says why on its standard error: that must reach
  // whoever ran the installer, while its standard output stays in the report.
  Pkg("install.sh", "#!/bin/sh\necho copying\nno-such-applet -m 755 a b\n", 0755);
  Pkg("makeinstall", "#!/bin/sh\necho 'makeinstall: warned' >&2\necho done\n", 0755);
  sandbox::Result r = Install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "no-such-applet: not found\nmakeinstall: warned\n")) << r.err;
  EXPECT_TRUE(Has(r.out,
                  "[OK] exec /opt/pkg/demo/install.sh\n Output:\ncopying\n\n"
                  "[Error] exec /opt/pkg/demo/install.sh: exit status 127\n"
                  "[OK] exec /opt/pkg/demo/makeinstall\n Output:\ndone\n\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "not found")) << r.out;
}

TEST_F(PhasesDone, VersionMarkerLeftEmpty) {
  const struct {
    const char* name;
    bool version_dir;
    std::optional<std::string> old;
    std::vector<std::string> version;  // the changes at and below /usr/local/version
  } cases[] = {
      {"made",
       true,
       std::nullopt,
       {"M /usr/local/version dir 0755", "A /usr/local/version/demo file 0644"}},
      {"old one emptied",
       true,
       "1.0\n",
       {"M /usr/local/version dir 0755", "M /usr/local/version/demo file 0600"}},
      // Nothing to leave it in: the run goes on all the same.
      {"no version directory", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Root r0;
    PrepareSystem(r0);
    if (!c.version_dir) {
      ASSERT_EQ(r0.Prepare("rmdir /usr/local/version").status, 0);
    }
    if (c.old) r0.Write("/usr/local/version/demo", *c.old, 0600);
    r0.Write(std::string(kPkg) + "/usr/share/demo/a", "a\n");
    sandbox::Result r = r0.Run("/opt/pkg/demo/installer");
    ExpectCompleted(r, 2);
    EXPECT_TRUE(Has(r.out, Updated("/usr/share/demo/a"))) << r.out;
    if (c.version_dir) {
      EXPECT_EQ(r0.Read("/usr/local/version/demo"), "");
    }
    std::vector<std::string> local = {"M /usr/local dir 0755", "M /usr/local/uninstall dir 0755",
                                      "A /usr/local/uninstall/demo file 0644"};
    local.insert(local.end(), c.version.begin(), c.version.end());
    EXPECT_EQ(ChangedBelow(r0, "/usr/local"), local) << r0.ChangesText();
  }
}

// ---------------------------------------------------------------------------------------------
// Package names and list entries are plain words, never shell text or options.

using PhasesInjection = InstallerTest;

TEST_F(PhasesInjection, MetacharactersChangeNothingBeyondPlainWords) {
  // Run from "/": a command that got through would leave a "pwned" file there.
  const std::string pkg = "/opt/pkg/de;mo $(touch pwned)`touch pwned2`|touch pwned3&";
  const std::string app = pkg.substr(std::string("/opt/pkg/").size());
  root.AddInstaller(pkg);
  root.Write("/etc/init.d/" + app, "#!/bin/sh\necho \"$*\" >/tmp/service.log\n", 0755);
  root.Write("/etc/demo.conf", "local\n");
  root.Write("/srv/a;b", "literally named\n");
  root.Write("/srv/a", "a\n");
  root.Write("/srv/keep", "k\n");
  root.Write("/srv/evil", "#!/bin/sh\ntouch /pwned-tar\n", 0755);
  root.Write(pkg + "/etc/demo.conf", "shipped\n");
  root.Write(pkg + "/kill_list",
             "daemon-a;touch /pwned-kill\n$(touch /pwned-kill)\n`touch /pwned-kill`\n"
             "-1\n-s daemon-b\n");
  root.Write(
      pkg + "/back_list",
      "/etc/demo.conf;touch /pwned-back\n$(touch /pwned-back)\n"
      "--checkpoint=1 --checkpoint-action=exec=/srv/evil\n`touch /pwned-back`\n/etc/demo.conf\n");
  root.Write(pkg + "/remove_list",
             "/srv/a;b\n$(touch /pwned-rm)\n-rf /srv/keep\n`rm /srv/a`\n/srv/a|rm /srv/keep\n");
  root.Write(pkg + "/install.sh", "#!/bin/sh\necho \"$# $0\"\n", 0755);

  std::string run = kDaemons;
  run += "'" + pkg + "'";  // no single quote in it
  sandbox::Result r = root.Run(run + R"sh(/installer; echo "exit $?"
echo "daemon-a $(state $A_PID)"
printf 'daemon-b '; reaped $B_PID
echo "bystander $(state $C_PID)"
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only daemon-b is named as a plain word, and "-1" is a name, not every process.
  EXPECT_TRUE(Has(r.out,
                  "install complete!!!\nexit 0\ndaemon-a S\ndaemon-b killed 137\n"
                  "bystander S\n"))
      << r.out;
  EXPECT_TRUE(
      Has(r.out, "[OK] exec " + pkg + "/install.sh\n Output:\n0 " + pkg + "/install.sh\n\n"))
      << r.out;
  EXPECT_EQ(root.Read("/tmp/service.log"), "stop\n");
  EXPECT_EQ(root.Read("/etc/demo.conf"), "local\n");
  EXPECT_EQ(root.Read("/usr/local/uninstall/" + app),
            "/srv/a;b\n$(touch /pwned-rm)\n-rf /srv/keep\n`rm /srv/a`\n/srv/a|rm /srv/keep\n"
            "/etc/demo.conf\n");
  EXPECT_EQ(root.Read("/usr/local/version/" + app), "");
  EXPECT_EQ(root.Changes(), (std::vector<std::string>{
                                "M /etc dir 0755",
                                "M /etc/demo.conf file 0644",
                                "M /srv dir 0755",
                                "D /srv/a;b",
                                "M /tmp dir 1777",
                                "A /tmp/databack dir 0755",
                                "A /tmp/databack/json-" + app + " file 0644",
                                "A /tmp/databack/lock file 0600",
                                "A /tmp/service.log file 0644",
                                "M /usr dir 0755",
                                "M /usr/local dir 0755",
                                "M /usr/local/uninstall dir 0755",
                                "A /usr/local/uninstall/" + app + " file 0644",
                                "M /usr/local/version dir 0755",
                                "A /usr/local/version/" + app + " file 0644",
                            }))
      << root.ChangesText();
}

// ---------------------------------------------------------------------------------------------
// The example package, installed over an older version of the application, twice.

using PhasesDemo = InstallerTest;

TEST_F(PhasesDemo, ExamplePackageTwiceInARow) {
  const std::filesystem::path example =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "examples" / "demo-package";
  ASSERT_TRUE(std::filesystem::is_directory(example)) << example;
  // Copied from the host side: the checkout may lie where the root does not show it (its /tmp).
  std::filesystem::copy(example, root.Setup() + kPkg,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks |
                            std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(root.Prepare(R"sh(set -e
chmod 2775 /opt/pkg/demo/var/lib/demo
mkdir -p /etc/demo /usr/bin
printf 'greeting = hello, configured locally\n' >/etc/demo/demo.conf
printf '#!/bin/sh\nif [ "$1" = daemon ]; then while :; do sleep 60; done; fi\necho old\n' >/usr/bin/demo
chmod 755 /usr/bin/demo
echo obsolete >/usr/bin/demo-old-helper
)sh")
                .status,
            0);
  sandbox::Result first = root.Run(WaitFor() + R"sh(
bash -c 'exec -a demo-daemon /bin/sh /usr/bin/demo daemon' & d=$!
wait_for 30 pidof demo-daemon >/dev/null
cd /opt/pkg/demo && ./installer; echo "exit $?"
wait $d; echo "demo-daemon $?"
)sh");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(Has(first.out, "kill demo-daemon \n")) << first.out;
  EXPECT_TRUE(Has(first.out, "clean /usr/bin/demo-old-helper \n")) << first.out;
  EXPECT_TRUE(Has(first.out, "[OK] update /opt/pkg/demo/usr/bin/demo -> /usr/bin/demo\n"))
      << first.out;
  EXPECT_TRUE(Has(first.out, "[OK] linked libdemo.so.1 -> /usr/lib/libdemo.so\n")) << first.out;
  EXPECT_TRUE(Has(first.out, "/usr/bin/demo says: hello from the new version\n")) << first.out;
  EXPECT_TRUE(Has(first.out, "install complete!!!\nexit 0\ndemo-daemon 137\n")) << first.out;
  EXPECT_EQ(root.Read("/etc/demo/demo.conf"), "greeting = hello, configured locally\n");
  EXPECT_EQ(root.Read("/usr/bin/demo-old-helper"), std::nullopt);
  EXPECT_EQ(root.Read("/usr/local/version/demo"), "");

  sandbox::Result second = root.Run("cd /opt/pkg/demo && ./installer");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(Has(second.out, "install complete!!!\n")) << second.out;
  // Everything is in place already; only the configuration the package ships differs again,
  // since the local one was put back over it, and it is put back once more.
  std::vector<std::string> copied;
  for (const std::string& line : Lines(Unstamped(second.out))) {
    const size_t to = line.find("-STAMP to /");
    if (line.starts_with("[OK]: safe copy /") && to != std::string::npos) {
      copied.push_back(line.substr(to + 10));
    }
  }
  EXPECT_EQ(copied, std::vector<std::string>{"/etc/demo/demo.conf"}) << second.out;
  EXPECT_EQ(root.Read("/etc/demo/demo.conf"), "greeting = hello, configured locally\n");
}

}  // namespace
