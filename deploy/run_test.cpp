/*
 * Tests line splitting and tails directly, then RunStep with real shell scripts. The step tests
 * share a fixture that gives each one a fresh temporary log, which RunStep writes and the test
 * reads back through a second descriptor. They compare the status, the tail and the log's
 * contents, in both output modes where the two should agree.
 */
#include "deploy/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "apputil/fd.h"

namespace deploy {
namespace {

// Feeds the chunks in order and returns the lines delivered. Each is copied, since the view points
// into a buffer that is cleared after the callback; the log of -1 turns copying to a log off.
std::vector<std::string> Collect(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  OutputLines out(-1, [&](std::string_view line) { lines.emplace_back(line); });
  for (const std::string& c : chunks) out.Feed(c);
  out.End();
  return lines;
}

// "WORDi", after a line feed when `after`.
std::string Numbered(const char* word, int i, bool after) {
  std::string out = after ? "\n" : "";
  out += word;
  out += std::to_string(i);
  return out;
}

TEST(OutputLines, SplitsAndCutsLinesWhereverTheChunksEnd) {
  // 4196 bytes, 100 past the cut. In the last case 10 bytes are held, 4086 of the next piece fit,
  // and the "y" that ends the same line is dropped.
  const std::string longer(kLineCut + 100, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"whole lines", {"a\nb\n"}, {"a", "b"}},
      {"a line over three chunks", {"ab", "c", "d\ne"}, {"abcd", "e"}},
      {"the last line without its line feed", {"a\nb"}, {"a", "b"}},
      {"empty lines left out", {"\n\na\n\n"}, {"a"}},
      {"a carriage return before a line feed", {"a\r\nb\r", "\n"}, {"a", "b"}},
      {"a long line cut", {longer, "\nz\n"}, {std::string(kLineCut, 'x'), "z"}},
      {"a long line in pieces",
       {longer.substr(0, 10), longer.substr(10), "y\n"},
       {std::string(kLineCut, 'x')}},
  };
  for (const Case& c : cases) EXPECT_EQ(Collect(c.chunks), c.lines) << c.what;
}

TEST(Tail, KeepsTheLastLinesOnly) {
  Tail t;
  for (int i = 1; i <= 25; ++i) t.Add("line " + std::to_string(i));
  std::string want;
  // Of 25 lines the first 5 fall out, leaving 6 to 25; only the first has no line feed before it.
  for (int i = 6; i <= 25; ++i) want += Numbered("line ", i, i > 6);
  EXPECT_EQ(t.Text(), want);
  t.Clear();
  t.Add(std::string(kLineCut * 2, 'y'));
  EXPECT_EQ(t.Text(), std::string(kLineCut, 'y'));
}

class Steps : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/deploy-run-test.XXXXXX";
    // mkstemp writes the chosen name into the array, so `name` is the real path from here on.
    apputil::UniqueFd made(mkstemp(name));
    ASSERT_TRUE(made.Valid());
    path_ = name;
    // Appended to, as deploy's log is.
    log_ = apputil::UniqueFd(open(name, O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(log_.Valid());
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string Logged() {
    std::string text;
    apputil::UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    apputil::ReadAll(fd.Get(), text);
    return text;
  }
  // A `log` of -2 picks the fixture's log, which leaves -1 free to mean no log at all. The
  // interrupt is off.
  Step Run(const std::string& script, bool keep_rest = false, int log = -2) {
    return RunStep({"/bin/sh", "-c", script}, log == -2 ? log_.Get() : log,
                   apputil::Clock::now() + std::chrono::seconds(60), -1, keep_rest);
  }
  apputil::UniqueFd log_;
  std::string path_;
};

// A failing step's last lines, through the pipe or read back from the log, and the log's copy.
TEST_F(Steps, TheTailOfAFailingStep) {
  for (bool keep_rest : {false, true}) {
    // Empties the log between the two modes; as it is open for appending, the next write starts at
    // 0 again.
    ASSERT_EQ(ftruncate(log_.Get(), 0), 0);
    const Step s =
        Run("i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo out $i; done; exit 3", keep_rest);
    EXPECT_EQ(s.status, 3);
    std::string want, all;
    for (int i = 1; i <= 30; ++i) {
      all += Numbered("out ", i, false) + "\n";
      // 30 lines are printed and 20 kept, so the tail begins at 11, while the log must hold them
      // all.
      if (i > 10) want += Numbered("out ", i, i > 11);
    }
    EXPECT_EQ(s.tail, want) << keep_rest;
    EXPECT_EQ(Logged(), all) << keep_rest;
    EXPECT_EQ(s.log_error, "");
  }
}

// Far more output than is kept: the tail is its end, each line cut.
TEST_F(Steps, MuchOutput) {
  // The first echo ends a single line of 20000000 bytes, which counts as one line of the tail.
  const Step s = Run("head -c 20000000 /dev/zero | tr '\\0' x; echo; echo last; exit 1", false, -1);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.tail, std::string(kLineCut, 'x') + "\nlast");
}

// A log that cannot be written is told, and the step's tail and status are whole all the same.
TEST_F(Steps, ALogThatCannotBeWritten) {
  // Writing to a descriptor opened read-only fails whatever the file's permissions or the user.
  apputil::UniqueFd ro(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  const Step s = Run("echo one; echo two; exit 2", false, ro.Get());
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.tail, "one\ntwo");
  EXPECT_NE(s.log_error, "");
}

}  // namespace
}  // namespace deploy
