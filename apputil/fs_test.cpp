/*
 * Runs the path helpers against real files, links, a named pipe and missing names in a TempDir.
 * The clock cannot be held still, so the timestamp test reads it before and after the calls and
 * accepts any second in between.
 */
#include "apputil/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "../tests/temp_dir.h"

namespace apputil {
namespace {

TEST(FsTest, Exists) {
  TempDir dir;
  std::string file = dir.Write("f", "hello", 0640);
  std::string empty = dir.Write("empty", "");
  // Both link texts are relative and resolve in the directory that holds the links: "f" exists
  // there, "nowhere" does not.
  symlink("f", (dir / "link").c_str());
  symlink("nowhere", (dir / "dangling").c_str());

  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {file, true},
      {empty, true},
      {dir.path(), true},
      {dir / "link", true},
      {dir / "dangling", false},
      {dir / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Exists(c.path), c.exists);
  }
}

TEST(FsTest, TouchCreatesAndEmpties) {
  TempDir dir;
  std::string file = dir.Write("f", "content");
  // An empty Status means success, so EXPECT_FALSE asserts that nothing failed.
  EXPECT_FALSE(Touch(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_FALSE(Touch(dir / "new"));
  EXPECT_TRUE(Exists(dir / "new"));
  auto err = Touch(dir / "no/such/dir");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "open " + (dir / "no/such/dir") + ": no such file or directory");
}

TEST(FsTest, GettotalCountsFilesNotDirsOrLinks) {
  TempDir dir;
  dir.Write("top", "1");
  dir.Write("a/one", "1");
  dir.Write("a/b/two", "2");
  // Seen from inside a, "top" leads to a/top, which does not exist, so this link dangles. The next
  // one leads to a directory: following it would count one, two and the pipe again and give 7
  // instead of 4.
  symlink("top", (dir / "a/link").c_str());
  symlink("a", (dir / "dirlink").c_str());
  mkfifo((dir / "a/fifo").c_str(), 0644);
  EXPECT_EQ(Gettotal(dir.path()), 4);  // top, one, two and the pipe
  EXPECT_EQ(Gettotal(dir / "missing"), 0);
}

// The local time at `t` in `format`.
std::string Local(time_t t, const char* format) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[32];
  return std::string(text, strftime(text, sizeof text, format, &tm));
}

TEST(FsTest, GetnewfileAppendsTimestamp) {
  // The local time of the call, in one of the seconds it took.
  const time_t before = time(nullptr);
  // The doubled slash also checks that the directory part comes back cleaned.
  const std::string name = Getnewfile("/usr//bin/tool");
  const std::string stamp = LocalStamp();
  const time_t after = time(nullptr);
  bool named = false, stamped = false;
  // The two texts are matched separately, since the second may turn over between the two calls
  // that made them.
  for (time_t t = before; t <= after; ++t) {
    named = named || name == "/usr/bin/tool-" + Local(t, "%Y%m%d%H%M%S");
    stamped = stamped || stamp == Local(t, "%Y/%m/%d %H:%M:%S");
  }
  EXPECT_TRUE(named) << name;
  EXPECT_TRUE(stamped) << stamp;
}

}  // namespace
}  // namespace apputil
