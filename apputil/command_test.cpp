/*
 * Runs real programs, mostly small `sh` scripts, and checks what the caller gets back: output,
 * status and failure text. Later tests cover the limits of a run, such as output beyond the kept
 * bound and background processes that outlive the program. Some tests change state of the whole
 * test process (PATH, signal mask and dispositions) and put it back before checking results, so
 * that a failed expectation cannot affect the tests that follow.
 */
#include "apputil/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "../tests/temp_dir.h"
#include "apputil/fd.h"

namespace apputil {
namespace {

TEST(CommandTest, MexecvCapturesStandardOutputOnly) {
  // In the missing-command row `sh` itself starts and complains on standard error, so the row
  // shows that the complaint is hidden. A program that cannot be started at all is covered by the
  // next test.
  const std::pair<const char*, const char*> cases[] = {
      {"echo one; echo two", "one\ntwo\n"},    {"echo oops >&2", ""},
      {"echo partial; exit 1", "partial\n"},   {"no-such-command-here", ""},
      {"read line; echo \"[$line]\"", "[]\n"},  // standard input is the null device
  };
  for (const auto& [cmd, want] : cases) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(Mexecv({"sh", "-c", cmd}), want);
  }
}

TEST(CommandTest, MexecvTakesArgumentsLiterally) {
  TempDir dir;
  // With no shell in between, nothing is split, substituted or globbed: `echo` receives five
  // arguments and joins them with single spaces.
  EXPECT_EQ(Mexecv({"echo", "a;b", "$(id)", "`id`", "*"}), "a;b $(id) `id` *\n");
  EXPECT_EQ(Mexecv({"printf", "%s|", "two words", "-x"}), "two words|-x|");
  EXPECT_EQ(Mexecv({dir / "missing-program"}), "");
  EXPECT_EQ(Mexecv({}), "");
}

TEST(CommandTest, CaptureGivesTheExitStatus) {
  const struct {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -TERM $$"}, 128 + 15},
      {{"no-such-program-here"}, 127},
      {{}, -1},
  };
  for (const auto& c : cases) {
    // The last row has no arguments, and back() on an empty vector is undefined, hence the
    // substitute label.
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
    EXPECT_EQ(Capture(c.argv).status, c.status);
  }
}

TEST(CommandTest, FailureSaysHowTheProgramEnded) {
  TempDir dir;
  const std::string plain = dir / "plain";
  // Without any execute bit the exec is refused even for root, so the "permission denied" row does
  // not depend on who runs the tests.
  ASSERT_EQ(Mexecv({"sh", "-c", "echo x >" + plain + " && chmod 644 " + plain}), "");
  const struct {
    std::vector<std::string> argv;
    std::string failure;
  } cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, "killed by signal 15"},
      {{"no-such-program-here"}, "no such file or directory"},
      {{plain}, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(Failure(Capture(c.argv)), c.failure);
  }
}

TEST(CommandTest, FileWithoutInterpreterLineRunsInTheShell) {
  // As by path and as found through PATH, with its arguments.
  TempDir dir;
  // The script has no "#!" line, so exec fails with ENOEXEC and /bin/sh is started on the file.
  // Its $0 shows which path the shell was given: the full one, even when the program was named
  // without a slash.
  dir.Write("bin/plain-script", "echo \"$0 $*\"\n", 0755);
  EXPECT_EQ(Capture({dir / "bin/plain-script", "a b", "c"}).out, dir / "bin/plain-script a b c\n");
  const std::string path = getenv("PATH");
  ASSERT_EQ(setenv("PATH", (dir / "bin:" + path).c_str(), 1), 0);
  const Captured found = Capture({"plain-script", "x"});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(found.out, dir / "bin/plain-script x\n");
  EXPECT_EQ(found.status, 0);
}

TEST(CommandTest, ProgramStartsInTheDirectoryGivenTheCallersStaysPut) {
  TempDir dir;
  dir.Write("here/.keep", "");
  const std::string before = std::filesystem::current_path();
  const UniqueFd here(open((dir / "here").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Whatever number the descriptor has: one of the standard ones is given away to the program.
  for (int at : {here.Get(), 0}) {
    SCOPED_TRACE(at);
    const UniqueFd saved(fcntl(0, F_DUPFD_CLOEXEC, 3));
    if (at == 0) {
      ASSERT_EQ(dup2(here.Get(), 0), 0);
    }
    const Captured run = Capture({"pwd", "-P"}, -1, -1, at);
    ASSERT_EQ(dup2(saved.Get(), 0), 0);
    EXPECT_EQ(run.out, std::filesystem::canonical(dir / "here").string() + "\n");
    EXPECT_EQ(std::filesystem::current_path(), before);
  }
}

TEST(CommandTest, OutputKeptUpToTheBound) {
  const std::string cut = std::string(kOutputCut) + "\n";
  const std::string bound = std::to_string(kKeptOutput);
  const std::string more = std::to_string(kKeptOutput + 1000);
  EXPECT_EQ(Mexecv({"sh", "-c", "head -c " + bound + " /dev/zero"}),
            std::string(kKeptOutput, '\0'));
  // The last kept byte is a NUL, not a newline, so a newline is added to put the notice on its own
  // line.
  EXPECT_EQ(Mexecv({"sh", "-c", "head -c " + more + " /dev/zero"}),
            std::string(kKeptOutput, '\0') + "\n" + cut);
  // `yes` writes "y\n" pairs and the bound, 4194304, is even: the kept part already ends in a
  // newline and no extra one is added before the notice.
  EXPECT_EQ(Mexecv({"sh", "-c", "yes | head -c " + more}),
            Mexecv({"sh", "-c", "yes | head -c " + bound}) + cut);
}

TEST(CommandTest, ChildGetsItsStandardDescriptorsWhenTheCallerHasNone) {
  // In a child of the test: 0, 1 and 2 closed, so the runner's own pipe ends take those numbers.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd report_rd(ends[0]), report_wr(ends[1]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    report_rd.Close();
    // Number 10 or above keeps the report clear of the three descriptors closed next, and
    // close-on-exec keeps it out of the program being run.
    UniqueFd out(fcntl(report_wr.Get(), F_DUPFD_CLOEXEC, 10));
    report_wr.Close();
    for (int fd : {0, 1, 2}) UniqueFd(fd).Close();
    // Standard error and input are on the null device: "err" vanishes, and `read` meets end of
    // file and fails, so no "in:" line is printed.
    const std::string got =
        Mexecv({"sh", "-c", "echo out; echo err >&2; read x && echo \"in:$x\"; echo end"});
    (void)!write(out.Get(), got.data(), got.size());
    // _exit leaves without the exit handlers and buffered output that the child inherited from the
    // test process.
    _exit(0);
  }
  // While the parent holds a writing end itself, the read loop below would never reach end of
  // file.
  report_wr.Close();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(report_rd.Get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, "out\nend\n");
}

TEST(CommandTest, ChildStartsWithDefaultSignalsWhateverTheCallerHas) {
  // SigBlk and SigIgn of the program, while this process blocks and ignores some.
  sigset_t block, old;
  // A blocked signal and an ignored one both survive exec, so without a reset they would show in
  // the status that `grep` reads of itself. SIGTERM tests the mask, SIGINT the dispositions.
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &old), 0);
  auto old_int = signal(SIGINT, SIG_IGN);
  const std::string got = Mexecv({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  signal(SIGINT, old_int);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(got, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(CommandTest, BackgroundProcessHoldingOutputDoesNotHoldCaller) {
  // The daemon keeps the output pipe open for 5 minutes; a caller that waited for it would run
  // into the test's time limit.
  const Captured run = Capture({"sh", "-c", "sleep 300 & echo started; exit 4"});
  EXPECT_EQ(run.out, "started\n");
  EXPECT_EQ(run.status, 4);
}

TEST(CommandTest, BackgroundProcessThatNeverStopsWritingDoesNotHoldCaller) {
  // Output that never pauses after the exit is read for a bounded time only.
  const Captured run = Capture({"sh", "-c", "yes & exit 5"});
  EXPECT_EQ(run.status, 5);
  EXPECT_TRUE(run.out.ends_with(std::string(kOutputCut) + "\n"));
}

}  // namespace
}  // namespace apputil
