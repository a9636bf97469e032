#include "install/ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../tests/temp_dir.h"
#include "apputil/fd.h"

namespace install {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A package directory of `n` files and a target directory holding every third of them already.
struct Tree {
  TempDir tmp;
  std::string pkg_path = tmp / "pkg", target_path = tmp / "target";
  apputil::UniqueFd pkg, target;
  Batch batch;

  explicit Tree(int n) {
    for (int i = 0; i < n; ++i) {
      std::string name = std::to_string(1000 + i);
      name.insert(name.begin(), 'f');
      tmp.Write("pkg/" + name, std::string(static_cast<size_t>(100 + 37 * i), 'a' + i % 26));
      if (i % 3 == 0) tmp.Write("target/" + name, Read(pkg_path + "/" + name));
      batch.names.push_back(name);
    }
    tmp.Write("target/.keep", "");
    pkg = apputil::UniqueFd(open(pkg_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    target = apputil::UniqueFd(open(target_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    batch.pkg = pkg.Get();
    batch.target = target.Get();
    batch.dir = &pkg_path;
    batch.target_dir = &target_path;
  }
};

TEST(CopyAheadTest, ResultsComeInTheWalksOrderWhateverTheWorkers) {
  for (unsigned workers : {0u, 1u, 8u}) {
    SCOPED_TRACE(workers);
    Tree t(60);
    CopyAhead ahead(workers);
    {
      Offered offered(ahead, t.batch);
      for (size_t i = 0; i < t.batch.names.size(); ++i) {
        const std::string& name = t.batch.names[i];
        const std::string dst = t.target_path + "/" + name;
        Prepared& p = ahead.Take(t.batch);
        EXPECT_EQ(p.kind, i % 3 == 0 ? Prepared::kSame : Prepared::kCopied) << name;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(FinishCopy(p, {t.target.Get(), name, dst}));
        testing::internal::GetCapturedStdout();
        ahead.Retire(t.batch);
        EXPECT_EQ(Read(dst), Read(t.pkg_path + "/" + name));
      }
    }
  }
}

// The descriptors the process has open. A copy prepared ahead is an unnamed file, seen nowhere
// but here.
size_t OpenFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.is_directory();
  return n;
}

TEST(CopyAheadTest, WithdrawnOrSerializedBatchesDropWhatWasPreparedAhead) {
  Tree t(60);
  const size_t before = OpenFds();
  CopyAhead ahead(4);
  {
    Offered offered(ahead, t.batch);
    Prepared& p = ahead.Take(t.batch);  // the walk leaves after one file
    EXPECT_EQ(p.kind, Prepared::kSame);
    // The workers fill their window ahead of the walk.
    for (int i = 0; i < 500 && OpenFds() < before + Batch::kWindow - 1; ++i) usleep(10000);
    ASSERT_GE(OpenFds(), before + Batch::kWindow - 1);
    ahead.Serialize();  // nothing is prepared ahead from now on
    EXPECT_EQ(OpenFds(), before + 1) << "only the file the walk holds";
    ahead.Retire(t.batch);
    Prepared& q = ahead.Take(t.batch);
    EXPECT_EQ(q.kind, Prepared::kCopied);
    ahead.Take(t.batch);  // not retired: withdrawn with the batch
  }
  EXPECT_EQ(OpenFds(), before);
  // Nothing was linked: the target holds what it held.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.target_path)) files += e.exists();
  EXPECT_EQ(files, 1u + 20u);
}

}  // namespace
}  // namespace install
