/*
 * Checks opening and locking a work directory against real file system entries under a TempDir. A
 * table of starting states is run through Open, then the held descriptor is compared with what the
 * path names. The other tests cover a missing parent and two holders competing for one lock within
 * a single process.
 */
#include "install/workdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../tests/temp_dir.h"
#include "apputil/dir.h"

namespace install {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  // lstat reports a link itself, not its target; a path that cannot be read gives 0.
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WorkDirTest, UnsafeDirectoryIsMovedAsideAndMadeAnew) {
  TempDir dir;
  const struct {
    const char* name;
    void (*make)(const std::string& path);
    bool moved;
  } cases[] = {
      {"missing", [](const std::string&) {}, false},
      {"dir", [](const std::string& p) { mkdir(p.c_str(), 0755); }, false},
      {"link", [](const std::string& p) { (void)!symlink("/tmp", p.c_str()); }, true},
      {"file", [](const std::string& p) { std::ofstream{p}; }, true},
      {"group",
       [](const std::string& p) {
         // mkdir's mode is cut by the umask but chmod's is not: under 022, mkdir with 0775 would
         // leave 0755 and no group write bit.
         mkdir(p.c_str(), 0);
         chmod(p.c_str(), 0775);
       },
       true},
      {"others",
       [](const std::string& p) {
         mkdir(p.c_str(), 0);
         chmod(p.c_str(), 01777);
       },
       true},
      {"foreign",
       [](const std::string& p) {
         mkdir(p.c_str(), 0755);
         (void)!chown(p.c_str(), 1000, 1000);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "foreign" && geteuid() != 0) continue;  // only root can chown
    const std::string path = dir / c.name;
    c.make(path);
    WorkDir work;
    ASSERT_FALSE(WorkDir::Open(path, work));
    EXPECT_EQ(work.Path(), path);
    struct stat held, named;
    ASSERT_EQ(fstat(work.Fd(), &held), 0);
    ASSERT_EQ(lstat(path.c_str(), &named), 0);
    // Equal inodes show that the descriptor follows the new directory, not the one moved aside.
    EXPECT_TRUE(held.st_ino == named.st_ino && S_ISDIR(named.st_mode)) << "not the one held";
    EXPECT_EQ(ModeOf(path), c.moved ? 0755 & ~apputil::Umask() : ModeOf(path));
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      aside += e.path().filename().string().starts_with(std::string(c.name) + ".unsafe-");
    EXPECT_EQ(aside, c.moved ? 1u : 0u);
  }
}

TEST(WorkDirTest, DirectoryThatCannotBeMadeIsAnError) {
  TempDir dir;
  WorkDir work;
  // The parent "no" is missing too, and the error names it rather than the full path.
  auto err = WorkDir::Open(dir / "no/such", work);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "open " + dir / "no" + ": no such file or directory");
}

TEST(WorkDirTest, OneRunAtATime) {
  TempDir dir;
  // A creation mode does not affect an existing file, so 0600 below means that Lock changed it.
  dir.Write("work/lock", "", 0644);
  WorkDir first, second;
  ASSERT_FALSE(WorkDir::Open(dir / "work", first));
  ASSERT_FALSE(WorkDir::Open(dir / "work", second));
  ASSERT_FALSE(first.Lock());
  EXPECT_EQ(ModeOf(dir / "work/lock"), 0600u);
  auto err = second.Lock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "lock " + dir / "work/lock" + ": another run is in progress");
  // Replacing the holder closes its descriptors, which releases the flock.
  first = WorkDir();
  EXPECT_FALSE(second.Lock());
}

}  // namespace
}  // namespace install
