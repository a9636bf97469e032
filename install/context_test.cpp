/*
 * Tests three protections of the work directory against real files in temporary directories: which
 * existing paths are refused, that one run excludes another, and which leftover archives are
 * deleted. The lock and leftover tests build their contexts by hand through At, which fills in
 * only the paths, so nothing depends on how the test program was started. Refusals are compared as
 * whole messages, so their wording is checked too.
 */
#include "install/context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../tests/temp_dir.h"
#include "apputil/dir.h"

namespace install {
namespace {

// A context whose work directory is `work`.
Context At(const std::string& work) {
  Context ctx;
  ctx.work_dir = work;
  ctx.lock_file = work + "/lock";
  ctx.backup_file = work + "/app-config-demo.bz2";
  return ctx;
}

// Uses lstat, so a link reports its own mode rather than its target's. A path that cannot be
// examined gives 0, which no expectation here accepts.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ContextTest, WorkDirectoryMustBeOwnAndPrivate) {
  TempDir dir;
  const struct {
    const char* name;
    void (*make)(const std::string& path);
    std::string error;  // "" for none
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"dir", [](const std::string& p) { mkdir(p.c_str(), 0755); }, ""},
      {"link", [](const std::string& p) { (void)!symlink("/tmp", p.c_str()); },
       "is a symbolic link"},
      {"file", [](const std::string& p) { std::ofstream{p}; }, "not a directory"},
      {"group",
       [](const std::string& p) {
         // The mode given to mkdir is cut by the umask and chmod's is not: under 022, mkdir with
         // 0775 would leave 0755 and the case would lose its group write bit.
         mkdir(p.c_str(), 0);
         chmod(p.c_str(), 0775);
       },
       "writable by group or others"},
      {"others",
       [](const std::string& p) {
         mkdir(p.c_str(), 0);
         chmod(p.c_str(), 01777);
       },
       "writable by group or others"},
      {"foreign",
       [](const std::string& p) {
         mkdir(p.c_str(), 0755);
         (void)!chown(p.c_str(), 1000, 1000);
       },
       "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "foreign" && geteuid() != 0) continue;  // only root can chown
    const std::string path = dir / c.name;
    c.make(path);
    auto err = PrepareWorkDir(path);
    EXPECT_EQ(err ? err->Text() : "",
              c.error.empty() ? "" : "check work directory " + path + ": " + c.error);
  }
  // The first case left this directory behind. Its mode must follow the umask: 0750 under 027, for
  // example.
  EXPECT_EQ(ModeOf(dir / "missing"), 0755 & ~apputil::Umask());
  EXPECT_FALSE(PrepareWorkDir(dir / "no/such"));  // cannot be made: nothing there to trust
}

TEST(ContextTest, OneRunAtATime) {
  TempDir dir;
  // Both contexts live in one process, so the lock has to conflict between two holders there; a
  // classic fcntl record lock, owned by the process, would let the second in.
  Context first = At(dir.path()), second = At(dir.path());
  // The lock file exists beforehand with a wider mode, so the 0600 expected below shows that
  // locking narrows a file it finds.
  dir.Write("lock", "", 0644);
  ASSERT_FALSE(LockRun(first));
  EXPECT_EQ(ModeOf(first.lock_file), 0600u);
  auto err = LockRun(second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "lock " + second.lock_file + ": another run is in progress");
  first.run_lock.Close();
  EXPECT_FALSE(LockRun(second));

  // Without the directory there is nothing to lock: no error is returned, and no descriptor is
  // held.
  Context no_dir = At(dir / "missing");
  EXPECT_FALSE(LockRun(no_dir));
  EXPECT_FALSE(no_dir.run_lock.Valid());
}

TEST(ContextTest, LeftoversOfThisArchiveOnlyAreRemoved) {
  TempDir dir;
  // The suffix is a hyphen and exactly 14 digits; the kept names each miss that pattern or belong
  // to something else.
  const char* removed[] = {"app-config-demo.bz2-20240131235959"};
  const char* kept[] = {
      "app-config-demo.bz2",
      "app-config-demo.bz2-2024013123595",    // 13 digits
      "app-config-demo.bz2-2024013123595x",   // not a digit
      "app-config-demo.bz2-202401312359590",  // 15 digits
      "app-config-other.bz2-20240131235959",  // another application's
      "json-demo",
  };
  for (const char* name : removed) dir.Write(name, "");
  for (const char* name : kept) dir.Write(name, "");
  RemoveLeftovers(At(dir.path()));
  for (const char* name : removed) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

}  // namespace
}  // namespace install
