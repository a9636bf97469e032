#include "apputil/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "../tests/temp_dir.h"

namespace apputil {
namespace {

TEST(FsTest, Exists) {
  TempDir dir;
  std::string file = dir.Write("f", "hello", 0640);
  std::string empty = dir.Write("empty", "");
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
  symlink("top", (dir / "a/link").c_str());
  symlink("a", (dir / "dirlink").c_str());
  mkfifo((dir / "a/fifo").c_str(), 0644);
  EXPECT_EQ(Gettotal(dir.path()), 4);  // top, one, two and the pipe
  EXPECT_EQ(Gettotal(dir / "missing"), 0);
}

TEST(FsTest, GetnewfileAppendsTimestamp) {
  time_t before = time(nullptr);
  std::string name = Getnewfile("/usr//bin/tool");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex("/usr/bin/tool-(\\d{14})"))) << name;
  struct tm tm {};
  localtime_r(&before, &tm);
  char year[8];
  strftime(year, sizeof year, "%Y", &tm);
  EXPECT_EQ(m[1].str().substr(0, 4), year);
  EXPECT_TRUE(std::regex_match(LocalStamp(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace apputil
