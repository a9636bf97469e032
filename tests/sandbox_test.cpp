/*
 * Runs scripts inside sandbox roots and then checks from the host what came out: status and
 * output, the recorded changes, and that no process or mount is left over. Tests that build a root
 * first pass through SANDBOX_REQUIRED, which skips them, or fails them on CI, where roots cannot
 * work. Expected change lists are compared whole, so an extra entry fails a test as surely as a
 * missing one. The last test needs no root and covers the retry helpers, one of which drives the
 * test with a busy host.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apputil/command.h"
#include "read_file.h"
#include "system.h"

namespace {

// Command lines of every process this test can see on the host.
std::vector<std::string> HostCommandLines() {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Process directories in /proc are named by PID; a leading digit tells them from entries such
    // as /proc/mounts.
    if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) {
      // The arguments in cmdline are separated by NUL bytes, so a search text has to lie within a
      // single argument.
      lines.push_back(ReadFile(entry.path() / "cmdline"));
    }
  }
  return lines;
}

// The directory holding `root`'s layers and mount points.
std::string RootDir(const sandbox::Root& root) {
  return std::filesystem::path(root.Upper()).parent_path().string();
}

// The lines of the host's mount table whose mount point is one of `paths` or lies below one.
std::vector<std::string> HostMountsBelow(const std::vector<std::string>& paths) {
  std::vector<std::string> found;
  std::istringstream table(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string point;
    // The mount point is the fifth field, and each read overwrites the one before: "40 30 0:50 /
    // /mnt/small rw" leaves "/mnt/small".
    for (int i = 0; i < 5; ++i) fields >> point;
    for (const std::string& p : paths) {
      // The added slash keeps /mnt/small2 from counting as below /mnt/small.
      if (point == p || point.starts_with(p + "/")) found.push_back(line);
    }
  }
  return found;
}

TEST(SandboxRun, ChangesLandInUpperOnly) {
  SANDBOX_REQUIRED();
  // If the host already had this directory, mkdir would fail inside the root and the check further
  // down would prove nothing.
  ASSERT_FALSE(std::filesystem::exists("/etc/sandbox-test.d"));
  const std::string passwd = ReadFile("/etc/passwd");
  sandbox::Root root;
  // Lives in setup, so removing it in the run must leave a whiteout in upper and the file itself
  // untouched.
  root.Write("/etc/sandbox-old.conf", "old\n");

  const sandbox::Result r = root.Run(
      "mkdir /etc/sandbox-test.d && echo hi >/etc/sandbox-test.d/x.conf && "
      "chmod 600 /etc/sandbox-test.d/x.conf && ln -s x.conf /etc/sandbox-test.d/cur && "
      "rm /etc/sandbox-old.conf /etc/passwd");
  ASSERT_EQ(r.status, 0) << r.err;
  // /etc is listed as modified because overlayfs copies a directory up once something inside it
  // changes. The order is by path, not by the leading letter.
  EXPECT_EQ(root.Changes(), (std::vector<std::string>{
                                "M /etc dir 0755",
                                "D /etc/passwd",
                                "D /etc/sandbox-old.conf",
                                "A /etc/sandbox-test.d dir 0755",
                                "A /etc/sandbox-test.d/cur link -> x.conf",
                                "A /etc/sandbox-test.d/x.conf file 0600",
                            }))
      << root.ChangesText();
  // Six entries less the two directories, /etc and /etc/sandbox-test.d.
  EXPECT_EQ(root.ChangedFiles().size(), 4u) << root.ChangesText();
  EXPECT_FALSE(std::filesystem::exists("/etc/sandbox-test.d"));
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
  EXPECT_TRUE(std::filesystem::exists(root.Setup() + "/etc/sandbox-old.conf"));

  // A second run sees the first one's world and adds to the same layer.
  const sandbox::Result again = root.Run("cat /etc/sandbox-test.d/cur; test ! -e /etc/passwd");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "hi\n");
  // Reading adds nothing to upper, so the count stays at six.
  EXPECT_EQ(root.Changes().size(), 6u) << root.ChangesText();
}

TEST(SandboxRun, StatusOutputAndEnvironment) {
  SANDBOX_REQUIRED();
  // Put into this process's environment so that the case printing "unset" shows it does not reach
  // the script.
  setenv("SANDBOX_TEST_LEAK", "leaked", 1);
  struct Case {
    std::string script, cwd, out, err;
    int status;
  };
  // In the second case the signal kills the script's shell, not the namespace init, and must still
  // come out as 128 + 15 = 143.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", "/", "out\n", "err\n", 3},
      {"kill -TERM $$", "/", "", "", 128 + 15},
      {"pwd", "/usr/bin", "/usr/bin\n", "", 0},
      {"echo \"$HOME $PATH ${SANDBOX_TEST_LEAK-unset}\"", "/",
       "/root /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin unset\n", "", 0},
      {"umask; id -u", "/", "0022\n0\n", "", 0},
      // Own PID namespace: the script's shell is the child of the namespace init.
      {"echo $$", "/", "2\n", "", 0},
  };
  sandbox::Root root;
  for (const Case& c : cases) {
    const sandbox::Result r = root.Run(c.script, c.cwd);
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
  // None of the scripts writes to a file, so not even a copied-up directory may appear.
  EXPECT_EQ(root.Changes(), std::vector<std::string>{}) << root.ChangesText();
  unsetenv("SANDBOX_TEST_LEAK");
}

TEST(SandboxRun, HarnessFailuresAreReported) {
  SANDBOX_REQUIRED();
  sandbox::Root root;
  // The script itself would succeed, so a nonzero status has to come from the working directory.
  const sandbox::Result no_cwd = root.Run("true", "/no/such/dir");
  EXPECT_NE(no_cwd.status, 0);
  EXPECT_NE(no_cwd.err.find("sandbox: chdir"), std::string::npos) << no_cwd.err;

  // Applies to later calls on this root as well; one second is far below the script's sleep of
  // 1000.
  root.SetTimeout(std::chrono::seconds(1));
  const sandbox::Result hung = root.Run("echo before; sleep 1000");
  EXPECT_NE(hung.status, 0);
  // What was printed before the kill is kept, since it is already in the output file.
  EXPECT_EQ(hung.out, "before\n");
  EXPECT_NE(hung.err.find("timed out"), std::string::npos) << hung.err;
}

TEST(SandboxRun, BackgroundProcessesDieWithTheRun) {
  SANDBOX_REQUIRED();
  sandbox::Root root;
  // The daemon keeps stdout open; Run must neither wait for it nor leave it behind.
  const std::string probe = "sandbox-bg-probe-" + std::to_string(getpid());
  // exec -a puts the probe text into the process's command line, and the loop waits until it shows
  // there. Without that wait the run could end before there was anything to leave behind.
  const sandbox::Result r =
      root.Run("bash -c 'exec -a " + probe + " sleep 1000' & pid=$!\n" + "until grep -q " + probe +
               " /proc/$pid/cmdline; do sleep 0.01; done\n" + "echo started; sleep 30 &");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "started\n");
  // The script text is an argument of the shell too, so a surviving shell would be found as well
  // as the renamed sleep.
  for (const std::string& cmdline : HostCommandLines()) {
    EXPECT_EQ(cmdline.find(probe), std::string::npos);
  }
}

TEST(SandboxRun, MountsStayInside) {
  SANDBOX_REQUIRED();
  sandbox::Root root;
  // Only the sandbox's own paths are looked at: the host may mount and unmount anything meanwhile.
  const std::vector<std::string> own = {RootDir(root), "/mnt/small"};
  const std::vector<std::string> mounts = HostMountsBelow(own);
  // Writing 1M must fail on a 64k tmpfs, which shows that the mount took effect and that the data
  // did not go to the overlay.
  const sandbox::Result r = root.Run(
      "mkdir /mnt/small && mount -t tmpfs -o size=64k none /mnt/small && "
      "! head -c 1M /dev/zero >/mnt/small/big 2>/dev/null && grep -q ' /proc proc' /proc/mounts");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(HostMountsBelow(own), mounts);
  // The mount point was created in the overlay and is listed; the file written on the tmpfs is
  // not.
  EXPECT_EQ(root.Changes(), (std::vector<std::string>{"M /mnt dir 0755", "A /mnt/small dir 0755"}))
      << root.ChangesText();
}

TEST(SandboxRun, RootsIgnoreAHostThatMakesNamespacesAndMounts) {
  SANDBOX_REQUIRED();
  sandbox::Root scratch;
  // These files sit beside the layers of `scratch`, so its destructor removes them, and it has to
  // outlive the child that uses them.
  const std::string stop = RootDir(scratch) + "/stop", ready = RootDir(scratch) + "/ready";
  const std::string churn_out = RootDir(scratch) + "/churn.out";
  // The host churns until the roots are done, for two minutes at most.
  const pid_t churn = fork();
  ASSERT_GE(churn, 0);
  if (churn == 0) {
    const int out = open(churn_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The child's messages go to a file so that the assertions at the end can quote them.
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    execl("/bin/bash", "bash", HOST_CHURN, "120", stop.c_str(), ready.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(ready) && !ended && std::chrono::steady_clock::now() < deadline) {
    // Notices a child that gave up early. This also reaps it, so `ended` must keep the later wait
    // from being tried again.
    ended = waitpid(churn, &status, WNOHANG) == churn;
    usleep(10000);
  }
  // Just recorded for now: asserting here would return before the child is told to stop and is
  // reaped.
  const bool started = std::filesystem::exists(ready);

  // What a few roots do meanwhile: mount (libmount keeping its utab in the root's own /run), bind,
  // unmount, write a file. Their changes are exactly theirs, the host's /run never shows in them,
  // and no mount of theirs reaches the host.
  sandbox::Root roots[3];
  int tries = 0;
  // At least 2 and at most 20 rounds, with new ones begun while the 20 seconds last. If the host
  // did not start churning, no round is made and `tries` stays 0.
  for (Trying t({2, 20, 20}); started && t.Again(); ++tries) {
    for (size_t i = 0; i < std::size(roots); ++i) {
      SCOPED_TRACE("root " + std::to_string(i) + ", try " + std::to_string(tries));
      const std::vector<std::string> own = {RootDir(roots[i]), "/mnt/churn"};
      const std::vector<std::string> mounts = HostMountsBelow(own);
      // The script has to work again on a root it already changed, hence mkdir -p. Each round
      // rewrites the same file, so the expected changes stay the same.
      const sandbox::Result r = roots[i].Run(
          "mkdir -p /mnt/churn && mount -t tmpfs -o size=64k,x-root=1 none /mnt/churn && "
          "echo x >/mnt/churn/f && umount /mnt/churn && mount --bind /etc /mnt/churn && "
          "umount /mnt/churn && echo " +
          std::to_string(tries) + " >/etc/churn && ls /run");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "lock\nmount\n") << "the root's /run";
      EXPECT_EQ(HostMountsBelow(own), mounts);
      // /etc/churn remains "A" in later rounds too, because the letter depends on the layers below
      // upper and not on earlier runs.
      EXPECT_EQ(roots[i].Changes(),
                (std::vector<std::string>{"M /etc dir 0755", "A /etc/churn file 0644",
                                          "M /mnt dir 0755", "A /mnt/churn dir 0755"}))
          << roots[i].ChangesText();
    }
  }
  // Creating the file is the signal to stop; its content does not matter.
  std::ofstream{stop};
  while (!ended && waitpid(churn, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string said = ReadFile(churn_out);
  ASSERT_TRUE(started) << "the host did not churn: " << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_GE(tries, 2);
}

TEST(SandboxSetup, PreparedFilesAreVisibleButNotChanges) {
  SANDBOX_REQUIRED();
  sandbox::Root root;
  // Under this umask a plain create would lose the group and other bits, so the modes checked
  // below show that they are set explicitly.
  const mode_t old_umask = umask(077);
  root.Write("/opt/app/conf", "c\n", 0640);
  root.Mkdir("/opt/app/private", 0700);
  root.Symlink("conf", "/opt/app/link");
  root.AddInstaller("/pkg");
  umask(old_umask);
  // Three refusals: a path that is not absolute, a parent that is a regular file in setup, and a
  // ".." component.
  EXPECT_THROW(root.Write("relative", ""), std::invalid_argument);
  EXPECT_THROW(root.Write("/opt/app/conf/x", ""), std::invalid_argument);
  EXPECT_THROW(root.Write("/opt/../etc/x", ""), std::invalid_argument);

  // Prepare writes to setup, so what it creates must not turn up among the changes later.
  const sandbox::Result p = root.Prepare("mkdir -p /srv/pkg && echo v1 >/srv/pkg/version");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(ReadFile(root.Setup() + "/srv/pkg/version"), "v1\n");

  // The closing 0 in the expected output counts the entries of /tmp, which must be empty whatever
  // the host has there.
  const sandbox::Result r = root.Run(
      "stat -c '%n %a' /opt /opt/app /opt/app/conf /opt/app/private; cat /opt/app/link "
      "/srv/pkg/version; test -x /pkg/installer && ls /tmp | wc -l");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/opt 755\n/opt/app 755\n/opt/app/conf 640\n/opt/app/private 700\nc\nv1\n0\n");
  EXPECT_EQ(root.Changes(), std::vector<std::string>{}) << root.ChangesText();
  EXPECT_EQ(ReadFile(root.Setup() + "/pkg/installer"), ReadFile(sandbox::InstallerPath()));
}

TEST(SandboxInspect, HostPathResolvesLayers) {
  SANDBOX_REQUIRED();
  sandbox::Root root;
  root.Write("/opt/sb/a", "setup a\n");
  root.Write("/opt/sb/b", "setup b\n");
  root.Write("/opt/sb/kept", "kept\n");
  root.Write("/opt/gone/x", "x\n");
  // Removing /opt/gone and making it again gives an opaque directory in upper, which hides setup's
  // x without a whiteout for it.
  const sandbox::Result r = root.Run(
      "rm /opt/sb/a && echo upper >/opt/sb/b && echo new >/opt/sb/c && "
      "rm -r /opt/gone && mkdir /opt/gone");
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string up = root.Upper(), set = root.Setup();
  struct Case {
    std::string path, host;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"/opt/sb/a", "", std::nullopt},             // whiteout in upper
      {"/opt/sb/b", up + "/opt/sb/b", "upper\n"},  // upper over setup
      {"/opt/sb/c", up + "/opt/sb/c", "new\n"},    // only in upper
      {"/opt/sb/kept", set + "/opt/sb/kept", "kept\n"},
      {"/opt/gone/x", "", std::nullopt},  // under an opaque dir in upper
      {"/etc/passwd", "/etc/passwd", ReadFile("/etc/passwd")},
      {"/opt/sb/none", "", std::nullopt},
      {root.Upper(), "", std::nullopt},  // the host /tmp is hidden
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root.HostPath(c.path), c.host) << c.path;
    EXPECT_EQ(root.Read(c.path), c.content) << c.path;
  }
  // /opt/gone is "M" because a directory of that name exists in setup, and its lost file x gets no
  // "D" line of its own.
  EXPECT_EQ(root.Changes(), (std::vector<std::string>{
                                "M /opt dir 0755",
                                "M /opt/gone dir 0755 opaque",
                                "M /opt/sb dir 0755",
                                "D /opt/sb/a",
                                "M /opt/sb/b file 0644",
                                "A /opt/sb/c file 0644",
                            }))
      << root.ChangesText();
}

TEST(RaceTries, TheMinimumThenWhileTimeLastsNeverPastTheMaximum) {
  const struct {
    Tries tries;
    int made;
  } cases[] = {
      {{3, 5, 0}, 3},   // time is up at once: the minimum
      {{3, 5, 60}, 5},  // time left: up to the maximum
      {{0, 5, 0}, 0},
  };
  for (const auto& c : cases) {
    // Names the failing case by its minimum, maximum and seconds.
    SCOPED_TRACE(std::to_string(c.tries.min) + " " + std::to_string(c.tries.max) + " " +
                 std::to_string(c.tries.seconds));
    int made = 0;
    for (Trying t(c.tries); t.Again();) ++made;
    EXPECT_EQ(made, c.made);
    // Runs the same limits as a shell script. Each try prints "try" and a newline, 4 bytes, so the
    // first case must yield 3 * 4 = 12.
    const apputil::Captured run = apputil::Capture({"sh", "-c", Repeated("echo try", c.tries)});
    EXPECT_EQ(run.out.size(), 4u * c.made) << run.out;
    EXPECT_EQ(run.status, 0);
  }
  // A failing try ends the script.
  const apputil::Captured run =
      apputil::Capture({"sh", "-c", Repeated("echo try; exit 3", {2, 2, 0}) + "echo after"});
  // Two tries were asked for, but the first one exits with 3, so neither the second nor the
  // appended echo may run.
  EXPECT_EQ(run.out, "try\n");
  EXPECT_EQ(run.status, 3);
}

}  // namespace
