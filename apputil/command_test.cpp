#include "apputil/command.h"

#include <gtest/gtest.h>

#include "../tests/temp_dir.h"

namespace apputil {
namespace {

TEST(CommandTest, MexecCapturesStandardOutputOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo one; echo two", "one\ntwo\n"},    {"echo oops >&2", ""},
      {"echo partial; exit 1", "partial\n"},   {"no-such-command-here", ""},
      {"read line; echo \"[$line]\"", "[]\n"},  // standard input is the null device
  };
  for (const auto& [cmd, want] : cases) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(Mexec(cmd), want);
  }
}

TEST(CommandTest, MexecvTakesArgumentsLiterally) {
  TempDir dir;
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
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
    EXPECT_EQ(Capture(c.argv).status, c.status);
  }
}

TEST(CommandTest, MpidofOfEmptyNameRunsNothing) {
  EXPECT_EQ(Mpidof(""), "");
  EXPECT_EQ(Mpidof("no-such-process-name-xyz"), "");
}

TEST(CommandTest, BackgroundProcessHoldingOutputDoesNotHoldCaller) {
  // The daemon keeps the output pipe open for 5 minutes; a caller that waited for it would run
  // into the test's time limit.
  EXPECT_EQ(Mexec("sleep 300 & echo started"), "started\n");
  EXPECT_EQ(Mexecv({"sh", "-c", "sleep 300 & echo vector"}), "vector\n");
}

}  // namespace
}  // namespace apputil
