#include "install/ahead.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "../tests/read_file.h"
#include "../tests/temp_dir.h"
#include "apputil/dir.h"
#include "apputil/fd.h"

namespace install {
namespace {

// A package directory of `n` files and a target directory holding every third of them already.
struct Tree {
  TempDir tmp;
  std::string pkg_path = tmp / "pkg", target_path = tmp / "target";
  apputil::UniqueFd pkg, target;
  std::vector<std::string> names;

  explicit Tree(int n) {
    for (int i = 0; i < n; ++i) {
      std::string name = std::to_string(1000 + i);
      name.insert(name.begin(), 'f');
      tmp.Write("pkg/" + name, std::string(static_cast<size_t>(100 + 37 * i), 'a' + i % 26));
      if (i % 3 == 0) tmp.Write("target/" + name, ReadFile(pkg_path + "/" + name));
      names.push_back(name);
    }
    tmp.Write("target/.keep", "");
    pkg = apputil::UniqueFd(open(pkg_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    target = apputil::UniqueFd(open(target_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // Installs the next `n` files of `lane`: whether each went well, has the package file's
  // content and was copied (not found the same), as "ok", "ok copied" or what went wrong.
  std::vector<std::string> Install(Lane& lane, size_t from, size_t n) const {
    std::vector<std::string> got;
    for (size_t i = from; i < from + n; ++i) {
      const Copied copied = lane.InstallNext(names[i]);
      if (copied.error) {
        got.push_back(copied.error->Text());
      } else if (ReadFile(target_path + "/" + names[i]) != ReadFile(pkg_path + "/" + names[i])) {
        got.push_back(names[i] + " holds other content");
      } else {
        got.push_back(copied.outcome == Copied::kPlaced ? "ok copied" : "ok");
      }
    }
    return got;
  }
  // What Install gives when all goes well.
  std::vector<std::string> Expected(size_t from, size_t n) const {
    std::vector<std::string> want;
    for (size_t i = from; i < from + n; ++i) want.push_back(i % 3 == 0 ? "ok" : "ok copied");
    return want;
  }
};

TEST(CopyAheadTest, FilesAreInstalledInTheWalksOrderWhateverTheWorkers) {
  for (unsigned workers : {0u, 1u, 8u}) {
    SCOPED_TRACE(workers);
    Tree t(60);
    CopyAhead ahead(workers, apputil::Umask());
    Lane lane(ahead, t.pkg.Get(), t.pkg_path, t.target.Get(), t.target_path, t.names);
    EXPECT_EQ(t.Install(lane, 0, 60), t.Expected(0, 60));
  }
}

TEST(CopyAheadTest, ThreadsTheSystemWillNotGiveLeaveTheWorkToTheOthersOrTheWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another uid";
  // A process limit binds only a user other than root: a child takes one, with room for no
  // thread at all or for two, and installs a directory.
  for (rlim_t limit : {rlim_t{0}, rlim_t{3}}) {
    SCOPED_TRACE(limit);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Nothing leaves the child but its exit status: 3 for an exception.
      try {
        const struct rlimit nproc = {limit, limit};
        if (setrlimit(RLIMIT_NPROC, &nproc) != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0)
          _exit(2);
        Tree t(40);
        CopyAhead ahead(8, apputil::Umask());
        Lane lane(ahead, t.pkg.Get(), t.pkg_path, t.target.Get(), t.target_path, t.names);
        _exit(t.Install(lane, 0, 40) == t.Expected(0, 40) ? 0 : 1);
      } catch (...) {
        _exit(3);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
}

TEST(CopyAheadTest, LanesEndInAnyOrderAndNameTheFileTheyInstall) {
  // Two lanes of one CopyAhead, the first pushed ending first: what the second's workers
  // prepared stays its own. A name out of step installs nothing.
  Tree t(60);
  CopyAhead ahead(4, apputil::Umask());
  std::vector<std::string> first(t.names.begin(), t.names.begin() + 30);
  std::vector<std::string> second(t.names.begin() + 30, t.names.end());
  auto outer =
      std::make_unique<Lane>(ahead, t.pkg.Get(), t.pkg_path, t.target.Get(), t.target_path, first);
  Lane inner(ahead, t.pkg.Get(), t.pkg_path, t.target.Get(), t.target_path, second);
  EXPECT_EQ(t.Install(*outer, 0, 2), t.Expected(0, 2));
  outer.reset();
  const Copied wrong = inner.InstallNext(t.names[31]);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->Text(),
            "update " + t.target_path + "/" + t.names[31] + ": not the next file of its lane");
  EXPECT_NE(ReadFile(t.target_path + "/" + t.names[31]), ReadFile(t.pkg_path + "/" + t.names[31]));
  EXPECT_EQ(t.Install(inner, 30, 30), t.Expected(30, 30));
}

// The descriptors the process has open. A copy prepared ahead is an unnamed file, seen nowhere
// but here.
size_t OpenFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.is_directory();
  return n;
}

// Waits until `done` holds, looking every 10 ms, for 30 s at most by the clock; whether it held.
template <typename Done>
bool Eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(10000);
  }
  return true;
}

TEST(CopyAheadTest, LaneWithdrawnEarlyDropsWhatWasPreparedAhead) {
  Tree t(60);
  const size_t before = OpenFds();
  {
    CopyAhead ahead(4, apputil::Umask());
    Lane lane(ahead, t.pkg.Get(), t.pkg_path, t.target.Get(), t.target_path, t.names);
    EXPECT_EQ(t.Install(lane, 0, 2), t.Expected(0, 2));  // the walk leaves after two files
    // The workers fill their window ahead of the walk: a descriptor for each file.
    Eventually([&] { return OpenFds() >= before + 30; });
    ASSERT_GE(OpenFds(), before + 30);
  }
  EXPECT_EQ(OpenFds(), before);
  // Nothing was linked: the target holds what it held, and the two files installed.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.target_path)) files += e.exists();
  EXPECT_EQ(files, 1u + 20u + 1u);
}

TEST(CopyAheadTest, OutOfSpaceTheFirstFileGetsWhatItWouldHaveHadAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  // On an 8 MiB file system, a 7.5 MiB file first and three of 1 MiB after it that the workers
  // copy sooner: alone, the first fits. Once it runs out of space, the copies made ahead are
  // given back (their descriptors closed) and it is made again. In a child with its own mounts.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      TempDir tmp;
      tmp.Write("pkg/f1000", std::string(7680 * 1024, 'L'));
      std::vector<std::string> names = {"f1000"};
      for (int i = 1001; i < 1004; ++i) {
        names.push_back(std::to_string(i));
        names.back().insert(names.back().begin(), 'f');
        tmp.Write("pkg/" + names.back(), std::string(1024 * 1024, 's'));
      }
      std::filesystem::create_directory(tmp / "target");
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
          mount("tmpfs", (tmp / "target").c_str(), "tmpfs", 0, "size=8m") != 0)
        _exit(2);
      const std::string pkg_path = tmp / "pkg", target_path = tmp / "target";
      apputil::UniqueFd pkg(open(pkg_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      apputil::UniqueFd target(open(target_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const size_t before = OpenFds();
      CopyAhead ahead(4, apputil::Umask());
      Lane lane(ahead, pkg.Get(), pkg_path, target.Get(), target_path, names);
      const bool first = !lane.InstallNext("f1000").error &&
                         ReadFile(target_path + "/f1000") == ReadFile(pkg_path + "/f1000");
      // Copies still being made ahead (when the first file fitted at once) end soon after.
      const bool released = Eventually([&] { return OpenFds() == before; });
      umount((tmp / "target").c_str());
      _exit(first ? (released ? 0 : 4) : 1);
    } catch (...) {
      _exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(CopyAheadTest, TargetChangedAfterItWasComparedIsComparedAgain) {
  // f1000 (identical) is compared ahead; then, before the walk installs it, its target is
  // replaced by another file or written over in place.
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced);
    Tree t(60);
    const size_t before = OpenFds();
    CopyAhead ahead(4, apputil::Umask());
    Lane lane(ahead, t.pkg.Get(), t.pkg_path, t.target.Get(), t.target_path, t.names);
    const std::string dst = t.target_path + "/f1000";
    Eventually([&] { return OpenFds() >= before + 30; });  // the window is full
    ASSERT_GE(OpenFds(), before + 30);
    const std::string other(100, 'z');  // the same size, other bytes
    if (replaced) {
      t.tmp.Write("other", other);
      ASSERT_EQ(rename((t.tmp / "other").c_str(), dst.c_str()), 0);
    } else {
      struct stat was;
      ASSERT_EQ(stat(dst.c_str(), &was), 0);
      t.tmp.Write("target/f1000", other);
      // Within one tick of the file system's clock a write keeps the time it found: the write is
      // given a time of its own, a second later.
      struct timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
      times[1].tv_sec += 1;
      ASSERT_EQ(utimensat(AT_FDCWD, dst.c_str(), times, 0), 0);
    }
    EXPECT_EQ(t.Install(lane, 0, 3),
              (std::vector<std::string>{"ok copied", "ok copied", "ok copied"}));
  }
}

}  // namespace
}  // namespace install
