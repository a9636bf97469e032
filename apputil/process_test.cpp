#include "apputil/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace apputil {
namespace {

// A process id written by the child into the pipe `fd`, read within 10 s.
pid_t ReadPid(int fd) {
  std::string text;
  char c;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until && read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (kill(pid, 0) != 0) return true;
    usleep(10000);
  }
  return false;
}

// At its deadline the child's whole group goes: a grandchild that ignores SIGTERM included.
TEST(Child, EndGroupAtTheDeadlineEndsEveryMember) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  Spawn spec;
  spec.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 600 & echo $!; wait"};
  spec.out = wr.Get();
  Child child;
  ASSERT_FALSE(Child::Start(spec, child));
  wr.Close();
  const pid_t grandchild = ReadPid(rd.Get());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(child.Wait(Clock::now() + std::chrono::milliseconds(200)), Child::Ended::kDeadline);
  child.EndGroup(std::chrono::milliseconds(200));
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(GoneWithin(grandchild, std::chrono::seconds(10)));
}

// The child holds no descriptor of its caller but the three it was given; its exit status and
// the signal that ended it are told apart.
TEST(Child, SeesOnlyItsStandardDescriptorsAndReportsHowItEnded) {
  UniqueFd extra(open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(extra.Valid());
  struct Case {
    std::string script;
    int status;
  } cases[] = {
      {"[ -e /proc/self/fd/" + std::to_string(extra.Get()) + " ] && exit 9; exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    Spawn spec;
    spec.argv = {"/bin/sh", "-c", c.script};
    Child child;
    ASSERT_FALSE(Child::Start(spec, child));
    EXPECT_EQ(child.Wait(Clock::now() + std::chrono::seconds(30)), Child::Ended::kYes);
    EXPECT_EQ(child.Reap(), c.status) << c.script;
  }
}

TEST(Child, AProgramThatCannotStartIsAnErrorNamingIt) {
  Spawn spec;
  spec.argv = {"/nonexistent/program"};
  Child child;
  const Status err = Child::Start(spec, child);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "start /nonexistent/program: no such file or directory");
}

// A readable interrupt descriptor ends the wait at once; the child still runs.
TEST(Child, WaitEndsWhenInterrupted) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  ASSERT_EQ(write(wr.Get(), "x", 1), 1);
  Spawn spec;
  spec.argv = {"/bin/sleep", "600"};
  Child child;
  ASSERT_FALSE(Child::Start(spec, child));
  EXPECT_EQ(child.Wait(std::nullopt, rd.Get()), Child::Ended::kInterrupted);
  EXPECT_TRUE(child.Running());
  child.EndGroup(std::chrono::milliseconds(0));
  const int status = child.Reap();
  EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGKILL) << status;
}

}  // namespace
}  // namespace apputil
