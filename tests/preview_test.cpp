// The sealed preview run on a script in place of deploy: what it lists, what it leaves out, and
// that the machine's files stay as they were. The fixture lies in a fresh directory of /var/tmp
// (the preview's /tmp is private); the script changes it only inside the throwaway root.
#include "deploy/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apputil/command.h"
#include "apputil/throwaway_root.h"
#include "read_file.h"

namespace {

namespace fs = std::filesystem;

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = apputil::RootsUnavailable(); !why.empty()) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
        GTEST_FAIL() << "throwaway roots unavailable: " << why;
      }
      GTEST_SKIP() << "throwaway roots unavailable: " << why;
    }
    char tmpl[] = "/var/tmp/preview-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << content;
    ASSERT_EQ(chmod((dir_ + "/" + rel).c_str(), mode), 0);
  }

  // The fixture as `find -ls` shows it, apart from access times.
  std::string Snapshot() {
    return apputil::Mexecv({"find", dir_, "-printf", "%p %y %m %U %G %s %l %T@\n"});
  }

  std::string dir_;
};

TEST_F(PreviewTest, ListsWhatDiffersAtTheEndAndLeavesTheMachineAlone) {
  Write("same.conf", "kept\n");
  Write("changed.conf", "one\ntwo\n");
  Write("mode.conf", "x\n", 0644);
  Write("owner.conf", "x\n");
  Write("gone/a", "a\n");
  Write("gone/sub/b", "b\n");
  Write("emptied/x", "x\n");
  Write("emptied/y", "y\n");
  Write("kind", "a file\n");
  Write("large.conf", std::string(size_t{2} << 20, 'a'));
  fs::create_symlink("one", dir_ + "/link");
  Write("pkg.tar.gz", "not read\n");
  const std::string d = dir_;
  // The store's own entries of this package and deploy's records are left out; another
  // application's package in the store is shown.
  Write("deploy.sh",
        "#!/bin/sh\n"
        "echo \"args: $*\"; echo 'to stderr' >&2\n"
        "cd " +
            d +
            " || exit 9\n"
            "echo kept >same.conf\n"
            "printf 'one\\n2\\n' >changed.conf\n"
            "chmod 600 mode.conf\n"
            "chown 1:1 owner.conf\n"
            "rm -r gone\n"
            "rm -r emptied && mkdir emptied && echo z >emptied/z\n"
            "rm kind && mkdir kind\n"
            "ln -sfn two link && ln -s there newlink\n"
            "printf 'bin\\000ary' >blob\n"
            "echo more >>large.conf && truncate -s 64M sparse\n"
            "mkdir -p store/app store/app.previous store/.deploy.x1 store/other /var/lib/deploy\n"
            "touch store/app/f store/app.previous/f store/.deploy.x1/f store/other/f "
            "/var/lib/deploy/last\n"
            "exit 3\n",
        0755);
  const std::string before = Snapshot();

  deploy::PreviewRequest req;
  req.self = d + "/deploy.sh";
  req.tarball = d + "/pkg.tar.gz";
  req.store = d + "//store/";
  req.app = "app";
  req.args = {"--dir", d + "/store"};
  req.diff = true;
  const deploy::PreviewResult r = deploy::Preview(req);

  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "args: --dir " + d + "/store " + d + "/pkg.tar.gz\n");
  EXPECT_EQ(r.messages, "to stderr\n");
  std::string listed;
  for (const deploy::Change& c : r.changes) {
    listed += std::string(1, c.mark) + " " + c.path.substr(d.size()) +
              (c.link.empty() ? "" : " -> " + c.link) + "\n";
  }
  EXPECT_EQ(listed,
            "+ /blob\n"
            "~ /changed.conf\n"
            "- /emptied/x\n"
            "- /emptied/y\n"
            "+ /emptied/z\n"
            "- /gone\n"
            "- /gone/a\n"
            "- /gone/sub\n"
            "- /gone/sub/b\n"
            "~ /kind\n"
            "~ /large.conf\n"
            "~ /link -> two\n"
            "m /mode.conf\n"
            "+ /newlink -> there\n"
            "m /owner.conf\n"
            "+ /sparse\n"
            "+ /store\n"
            "+ /store/other\n"
            "+ /store/other/f\n");
  // Text files of at most 1 MiB a side as unified diffs (an empty one added has no lines to
  // show); a binary or larger file by its size and checksum, a sparse one too.
  auto sum = [](const std::string& make) {
    return apputil::Mexecv({"sh", "-c", make + " | sha256sum | cut -c1-64"}).substr(0, 64);
  };
  const std::string large = sum("cat " + d + "/large.conf");
  const std::string more = sum("{ cat " + d + "/large.conf; echo more; }");
  EXPECT_EQ(r.diffs, d + "/blob: none -> 7 bytes, sha256 " + sum("printf 'bin\\000ary'") +
                         "\n--- a" + d + "/changed.conf\n+++ b" + d +
                         "/changed.conf\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n--- a" + d +
                         "/emptied/z\n+++ b" + d + "/emptied/z\n@@ -0,0 +1 @@\n+z\n" + d +
                         "/large.conf: 2097152 bytes, sha256 " + large +
                         " -> 2097157 bytes, sha256 " + more + "\n" + d +
                         "/sparse: none -> 67108864 bytes, sha256 " +
                         sum("head -c 67108864 /dev/zero") + "\n");
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
