/*
 * Runs safe_copy on real files in a temporary directory and judges it by what is left on disk. The
 * fixture opens a package and a target directory, and each test fills them, copies by name through
 * the open descriptors, then checks content, mode, inode and the names left in the target. A stray
 * companion therefore shows up as an extra name.
 */
#include "install/safe_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../tests/temp_dir.h"
#include "apputil/dir.h"

namespace install {
namespace {

// Stays all zero when lstat fails, so a missing file passes for no regular file.
struct Stat {
  mode_t mode = 0;
  ino_t ino = 0;
};
// Uses lstat, so a symbolic link is reported as itself; the link test needs this to see that the
// link was replaced.
Stat Of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mode, st.st_ino};
}

// A package directory and a target directory, both open, and a copy between them.
class SafeCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    // Nothing else creates the two directories: they come into being with these files.
    dir_.Write("pkg/.keep", "");
    dir_.Write("target/.keep", "");
    pkg_ = apputil::Dir::Open(AT_FDCWD, dir_ / "pkg").value;
    target_ = apputil::Dir::Open(AT_FDCWD, dir_ / "target").value;
    ASSERT_TRUE(pkg_.Valid() && target_.Valid());
  }

  std::string Src(const std::string& name) const { return dir_ / ("pkg/" + name); }
  std::string Dst(const std::string& name) const { return dir_ / ("target/" + name); }

  // Installs package file `name` as target file `name`.
  apputil::Status Copy(const std::string& name) {
    const std::string src = Src(name), dst = Dst(name);
    // Only the error is passed on, so kSame and kPlaced look alike here and tests tell them apart
    // by inode.
    return safe_copy({target_.Get(), name, dst}, {pkg_.Get(), name, src}, apputil::Umask()).error;
  }

  // The target directory's names other than `.keep`.
  std::vector<std::string> TargetNames() const {
    std::vector<apputil::DirEntry> entries;
    // List returns a Status, which is true when it holds an error. Names are not sorted here, so
    // the expected lists rely on the order List gives.
    EXPECT_FALSE(target_.List(entries));
    std::vector<std::string> names;
    for (const auto& e : entries)
      if (e.name != ".keep") names.push_back(e.name);
    return names;
  }

  TempDir dir_;
  apputil::Dir pkg_, target_;
};

TEST_F(SafeCopyTest, NewFileTakesTheContentAndTheSourceMode) {
  dir_.Write("pkg/tool", "#!/bin/sh\n", 04750);
  EXPECT_FALSE(Copy("tool"));
  EXPECT_EQ(ReadFile(Dst("tool")), "#!/bin/sh\n");
  EXPECT_EQ(Of(Dst("tool")).mode & 07777, 04750 & ~apputil::Umask());
  EXPECT_EQ(TargetNames(), std::vector<std::string>{"tool"});  // no companion left
}

TEST_F(SafeCopyTest, ChangedFileIsReplacedSameFileKept) {
  dir_.Write("pkg/changed", "new", 0644);
  // Both contents are three bytes long, so the size check cannot tell them apart and the bytes
  // must be compared.
  dir_.Write("target/changed", "old", 0644);
  dir_.Write("pkg/same", "same", 0755);
  dir_.Write("target/same", "same", 0600);
  const Stat changed = Of(Dst("changed")), same = Of(Dst("same"));

  EXPECT_FALSE(Copy("changed"));
  EXPECT_FALSE(Copy("same"));
  EXPECT_EQ(ReadFile(Dst("changed")), "new");
  EXPECT_NE(Of(Dst("changed")).ino, changed.ino);  // a new file renamed over the old one
  // The same inode shows that no copy was renamed over the target; only its mode was changed in
  // place.
  EXPECT_EQ(Of(Dst("same")).ino, same.ino);
  EXPECT_EQ(Of(Dst("same")).mode & 07777, 0755 & ~apputil::Umask());  // takes the new mode
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{"changed", "same"}));
}

TEST_F(SafeCopyTest, SourceThatCannotBeCopiedChangesNothing) {
  dir_.Write("target/missing", "old");
  dir_.Write("target/dir", "old");
  dir_.Write("target/fifo", "old");
  std::filesystem::create_directory(Src("dir"));
  // No writer ever opens this pipe: without O_NONBLOCK in PrepareCopy the open would wait forever.
  ASSERT_EQ(mkfifo(Src("fifo").c_str(), 0644), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"missing", "open " + Src("missing") + ": no such file or directory"},
      {"dir", "copy " + Src("dir") + ": not a regular file"},
      {"fifo", "copy " + Src("fifo") + ": not a regular file"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto err = Copy(name);
    // No error becomes an empty string, so a copy that wrongly succeeds fails the comparison
    // instead of reading an empty optional.
    EXPECT_EQ(err ? err->Text() : "", error);
    EXPECT_EQ(ReadFile(Dst(name)), "old");
  }
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{"dir", "fifo", "missing"}));
}

// With NAME_MAX at 255 the lengths are 240, 241 and 255: fifteen more bytes just fit after the
// first and overrun with the others.
TEST_F(SafeCopyTest, NameWithoutRoomForTheStampIsInstalledAllTheSame) {
  // Names of every legal length near the limit: the companion is cut to fit.
  for (size_t length : {NAME_MAX - 15, NAME_MAX - 14, NAME_MAX}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    dir_.Write("pkg/" + name, "new");
    dir_.Write("target/" + name, "old");
    EXPECT_FALSE(Copy(name));
    EXPECT_EQ(ReadFile(Dst(name)), "new");
    EXPECT_EQ(TargetNames(), std::vector<std::string>{name});
    // The next length expects its own name alone in the target directory.
    std::filesystem::remove(Dst(name));
  }
}

TEST_F(SafeCopyTest, AnotherUsersLinkIsReplacedNotWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link another owner";
  const std::string victim = dir_.Write("victim", "secret");
  dir_.Write("pkg/conf", "package");
  ASSERT_EQ(symlink(victim.c_str(), Dst("conf").c_str()), 0);
  // Any owner but root makes OpenTarget treat the link as no file, so the victim is not even read
  // for the comparison.
  ASSERT_EQ(lchown(Dst("conf").c_str(), 1000, 1000), 0);
  EXPECT_FALSE(Copy("conf"));
  EXPECT_TRUE(S_ISREG(Of(Dst("conf")).mode));
  EXPECT_EQ(ReadFile(Dst("conf")), "package");
  EXPECT_EQ(ReadFile(victim), "secret");
}

}  // namespace
}  // namespace install
