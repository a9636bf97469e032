/*
 * Tests the search for stale processes at three levels: the parsers on fixed lines, the sorting
 * into counted and warned on hand-made ProcessView values, and the whole search on a live child
 * process. The first two never read /proc, so their tables can hold cases that are hard to bring
 * about for real. The last one starts a copy of sleep, removes its file and expects FindStale to
 * report it, once as the application's own and once as a stranger's.
 */
#include "deploy/stale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../tests/temp_dir.h"
#include "apputil/dir.h"

namespace deploy {
namespace {

TEST(StaleParse, MapsLines) {
  // Covers the padding before a path, spaces within one, and lines that name no file: [stack], an
  // anonymous mapping and an empty line.
  const struct {
    const char* line;
    bool file;
    const char* path;
    bool deleted, executable;
  } cases[] = {
      {"7f00-7f10 r-xp 00001000 08:01 1234   /usr/lib/app/libx.so (deleted)", true,
       "/usr/lib/app/libx.so", true, true},
      {"7f00-7f10 r--p 00000000 08:01 1234 /usr/share/app/data", true, "/usr/share/app/data", false,
       false},
      {"7f00-7f10 rw-s 00000000 00:05 9 /a dir/with spaces (deleted)", true, "/a dir/with spaces",
       true, false},
      {"7ffd-7ffe rw-p 00000000 00:00 0                  [stack]", false, "", false, false},
      {"7f00-7f10 rw-p 00000000 00:00 0", false, "", false, false},
      {"", false, "", false, false},
  };
  for (const auto& c : cases) {
    std::optional<Mapping> m = ParseMapsLine(c.line);
    ASSERT_EQ(m.has_value(), c.file) << c.line;
    // A line that names no file has nothing more to compare.
    if (!m) continue;
    EXPECT_EQ(m->path, c.path) << c.line;
    EXPECT_EQ(m->deleted, c.deleted) << c.line;
    EXPECT_EQ(m->executable, c.executable) << c.line;
  }
}

TEST(StaleParse, StatTakesTheFieldsAfterTheLastParenthesis) {
  pid_t pgid = 0, sid = 0;
  // A command name may hold ") " and digits: only the last ")" ends it.
  ASSERT_TRUE(ParseStat("42 (a) 1 2 3 (x) S 1 40 41 0 -1 4194560 0", pgid, sid));
  EXPECT_EQ(pgid, 40);
  EXPECT_EQ(sid, 41);
  // After the state and the parent, the group and session fields come out empty, which is refused.
  EXPECT_FALSE(ParseStat("42 (cut short) S 1", pgid, sid));
  EXPECT_FALSE(ParseStat("no parenthesis", pgid, sid));
}

// Who counts toward --strict: the application's own processes (by session, process group or
// account) running a replaced file. Everyone else, and data mappings, are told only.
TEST(StaleFilter, OnlyTheApplicationsExecutableMappingsCount) {
  const std::set<std::string> paths = {"/usr/bin/app", "/usr/lib/app/libx.so",
                                       "/usr/share/app/data"};
  AppProcesses app;
  // The three ids differ from each other, so each row below shows which of them made a process the
  // application's own.
  app.sessions = {100};
  app.groups = {200};
  app.uid = 990;
  const Mapping lib_x{"/usr/lib/app/libx.so", true, true};
  const Mapping data_r{"/usr/share/app/data", true, false};
  // Not marked deleted: the mapping is still of the file at its path, so it must give no entry.
  const Mapping lib_alive{"/usr/lib/app/libx.so", false, true};
  const Mapping other_x{"/usr/lib/elsewhere.so", true, true};
  // The first four numbers of each row are pid, process group, session and user id. In the first
  // row session 100 matches app.sessions while group 5 and user 0 match nothing, so the session
  // alone makes it count.
  const struct {
    const char* what;
    ProcessView p;
    std::vector<std::string> counted, warned;
  } cases[] = {
      {"its step's session, a removed executable",
       {1, 5, 100, 0, "app", "/usr/bin/app (deleted)", false, {}},
       {"/usr/bin/app"},
       {}},
      {"its step's process group, an executable mapping",
       {2, 200, 7, 0, "app", "", false, {lib_x}},
       {"/usr/lib/app/libx.so"},
       {}},
      {"its account, an executable at that path replaced by another file",
       {3, 9, 9, 990, "app", "/usr/bin/app", true, {}},
       {"/usr/bin/app"},
       {}},
      {"its account, a data file only",
       {4, 9, 9, 990, "app", "", false, {data_r}},
       {},
       {"/usr/share/app/data"}},
      {"another user maps a world-readable data file",
       {5, 9, 9, 1000, "cat", "/usr/bin/cat", false, {data_r}},
       {},
       {"/usr/share/app/data"}},
      {"another user runs the replaced program",
       {6, 9, 9, 1000, "app", "/usr/bin/app (deleted)", false, {lib_x}},
       {},
       {"/usr/bin/app", "/usr/lib/app/libx.so"}},
      {"root's process outside the steps",
       {7, 1, 1, 0, "x", "", false, {lib_x}},
       {},
       {"/usr/lib/app/libx.so"}},
      {"its own, a mapping still of the file at its path",
       {8, 5, 100, 990, "app", "/usr/bin/app", false, {lib_alive}},
       {},
       {}},
      {"its own, a removed file not asked about",
       {9, 5, 100, 990, "app", "", false, {other_x}},
       {},
       {}},
      {"the executable and a mapping of it: one entry",
       {10, 5, 100, 0, "app", "/usr/lib/app/libx.so (deleted)", false, {lib_x, data_r}},
       {"/usr/lib/app/libx.so"},
       {"/usr/share/app/data"}},
  };
  for (const auto& c : cases) {
    StaleFound found;
    JudgeProcess(c.p, paths, app, found);
    std::vector<std::string> counted, warned;
    for (const StaleProcess& s : found.counted) counted.push_back(s.path);
    // Every warned entry must also carry the process's own pid and user id, since the warning
    // prints them.
    for (const StaleProcess& s : found.warned) {
      warned.push_back(s.path);
      EXPECT_EQ(s.pid, c.p.pid);
      EXPECT_EQ(s.uid, c.p.uid);
    }
    EXPECT_EQ(counted, c.counted) << c.what;
    EXPECT_EQ(warned, c.warned) << c.what;
  }
  // Nothing known of the application: nothing counts.
  StaleFound none;
  // The first row counted above through its session; with an empty AppProcesses the same process
  // moves to warned and is not lost.
  JudgeProcess(cases[0].p, paths, AppProcesses{}, none);
  EXPECT_TRUE(none.counted.empty());
  EXPECT_EQ(none.warned.size(), 1u);
}

TEST(StaleFilter, NamesAndPathsAreEscaped) {
  // An escape byte, a byte that is not valid UTF-8, a backslash and a line break: printed raw,
  // they could steer a terminal or split the message. The backslash is doubled so that it cannot
  // be mistaken for the start of an escape.
  const StaleProcess p{7, 1000, "a\x1b[31m\xff\\", "/usr/lib/app/x\n.so"};
  EXPECT_EQ(StaleWarning(p),
            "pid 7 (a\\x1b[31m\\xff\\\\, uid 1000) still maps the replaced /usr/lib/app/x\\x0a.so");
  EXPECT_EQ(StaleLine(p),
            "pid 7 (a\\x1b[31m\\xff\\\\) still runs the replaced /usr/lib/app/x\\x0a.so");
}

// The reader on a live process: a copy of sleep, started in a session of its own, then removed.
TEST(StaleFind, ARemovedProgramOfAStepsSessionCounts) {
  TempDir dir;
  const std::string prog = dir.path() + "/app-sleep";
  // A copy, because the program is removed while it runs.
  std::filesystem::copy_file("/bin/sleep", prog);
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Makes the child leader of a new session, whose id is then the child's pid.
    setsid();
    // Thirty seconds outlasts the wait of at most ten below.
    execl(prog.c_str(), "app-sleep", "30", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the test program's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Until execl takes effect the link names the test program. Removing the copy before then would
  // make the exec fail. Since setsid comes first, the session is also in place once the link
  // matches.
  while (apputil::ReadLinkAt(AT_FDCWD, exe.c_str()).value != prog &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(apputil::ReadLinkAt(AT_FDCWD, exe.c_str()).value, prog);
  std::filesystem::remove(prog);

  AppProcesses app;
  // The child's pid is also its session id.
  app.sessions = {child};
  const StaleFound own = FindStale({prog}, app);
  ASSERT_EQ(own.counted.size(), 1u);
  EXPECT_EQ(own.counted[0].pid, child);
  EXPECT_EQ(own.counted[0].path, prog);
  EXPECT_EQ(own.counted[0].uid, getuid());
  // The kernel's command name, taken from the file name of the program and read without its line
  // break.
  EXPECT_EQ(own.counted[0].name, "app-sleep");

  // Not a step's session and another account: told, not counted.
  AppProcesses other;
  other.sessions = {getpid()};
  // The child runs under this test's user id, so one more cannot match it; the session above is
  // not the child's either.
  other.uid = getuid() + 1;
  const StaleFound theirs = FindStale({prog}, other);
  EXPECT_TRUE(theirs.counted.empty());
  ASSERT_EQ(theirs.warned.size(), 1u);
  EXPECT_EQ(theirs.warned[0].pid, child);

  kill(child, SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie.
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace deploy
