#include "apputil/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../tests/temp_dir.h"

namespace apputil {
namespace {

// The file a descriptor or a path leads to.
std::pair<dev_t, ino_t> Id(const struct stat& st) { return {st.st_dev, st.st_ino}; }
std::pair<dev_t, ino_t> IdOf(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return Id(st);
}
std::pair<dev_t, ino_t> IdOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return Id(st);
}

TEST(DirTest, OpenDirSafelyFollowsOnlyRootsLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links another owner and to mount";
  // In a mount namespace of its own, so that the file system mounted on the way is nobody else's.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  TempDir t;
  std::filesystem::create_directories(t / "a/b/c");
  std::filesystem::create_directories(t / "mnt");
  t.Write("file", "");
  auto link = [&](const std::string& text, const std::string& at, uid_t owner) {
    ASSERT_EQ(symlink(text.c_str(), (t / at).c_str()), 0);
    ASSERT_EQ(lchown((t / at).c_str(), owner, owner), 0);
  };
  link("a/b", "root", 0);
  link(t / "a", "absolute", 0);
  link("a/b", "user", 1000);
  link("user", "chain", 0);  // root's link whose text passes another user's
  link("c", "a/b/user", 1000);
  link("loop", "loop", 0);
  ASSERT_EQ(mount("tmpfs", (t / "mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
  std::filesystem::create_directories(t / "mnt/inner");
  link("inner", "mnt/user", 1000);
  UniqueFd top(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  struct Case {
    const char* path;
    const char* opens;  // relative to the top, or nullptr for an error
    int error;
  } cases[] = {
      {"a/b/c", "a/b/c", 0},
      {"a//b/./c/", "a/b/c", 0},
      {"root/c", "a/b/c", 0},
      {"root/..", "a", 0},  // the parent of where the link leads, not of the link
      {"a/b/../b/c", "a/b/c", 0},
      {"absolute/b", "a/b", 0},
      {"user", nullptr, ELOOP},
      {"user/c", nullptr, ELOOP},
      {"chain", nullptr, ELOOP},
      {"a/b/user", nullptr, ELOOP},
      {"loop", nullptr, ELOOP},
      {"file", nullptr, ENOTDIR},
      {"file/x", nullptr, ENOTDIR},
      {"missing/x", nullptr, ENOENT},
      {"mnt/inner", "mnt/inner", 0},  // into a mounted file system
      {"mnt/user", nullptr, ELOOP},
      {"mnt/inner/../..", ".", 0},  // and out of it again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<UniqueFd> got = OpenDirSafely(top.Get(), c.path);
    EXPECT_EQ(got.error.Code(), c.error);
    if (c.opens) {
      EXPECT_EQ(IdOf(got.value.Get()), IdOf(t / c.opens));
    }
  }
  // Made where missing, but never through a link refused.
  EXPECT_TRUE(OpenDirSafely(top.Get(), "root/new/deeper", true).Ok());
  EXPECT_TRUE(std::filesystem::is_directory(t / "a/b/new/deeper"));
  EXPECT_EQ(OpenDirSafely(top.Get(), "user/made", true).error.Code(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(t / "a/b/made"));
  umount((t / "mnt").c_str());
}

}  // namespace
}  // namespace apputil
