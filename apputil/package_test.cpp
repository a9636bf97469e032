#include "apputil/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../tests/temp_dir.h"
#include "apputil/fd.h"

namespace apputil {
namespace {

// A package as it is unpacked: control files at its root, the tree it installs below, and links
// at the root that the installer puts at the system's root.
TEST(ShippedPathsTest, RootLinksShippedControlFilesNot) {
  TempDir pkg;
  pkg.Write("installer", "x");
  pkg.Write("back_list", "/etc/demo.conf\n");
  pkg.Write("usr/bin/demo", "x");
  pkg.Write("etc/demo.conf", "x");
  ASSERT_EQ(symlink("usr/lib", (pkg / "lib").c_str()), 0);
  ASSERT_EQ(symlink("demo", (pkg / "usr/bin/demo-link").c_str()), 0);
  ASSERT_EQ(mkdir((pkg / "empty").c_str(), 0755), 0);
  UniqueFd dir(open(pkg.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  EXPECT_EQ(
      ShippedPaths(dir.Get()),
      (std::vector<std::string>{"etc/demo.conf", "lib", "usr/bin/demo", "usr/bin/demo-link"}));
}

}  // namespace
}  // namespace apputil
