#include "deploy/conffile_decision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deploy/admin_test_util.h"
#include "deploy/test_util.h"

namespace deploy {
namespace {

TEST(DecideConffile, EveryCombinationOfHostOldAndNew) {
  using A = ConffileAction;
  struct Case {
    const char *host, *old, *fresh;
    A action;
  } cases[] = {
      {"", "", "n", A::kLeave},                 // first install, or new in this version
      {"", "o", "o", A::kStayDeleted},          // deleted; the vendor changed nothing
      {"", "o", "n", A::kStayDeletedWithDist},  // deleted; the vendor changed it
      {"o", "o", "o", A::kLeave},               // nobody changed it
      {"o", "o", "n", A::kTakeNew},             // only the vendor changed it
      {"h", "o", "o", A::kLeave},               // only the host changed it
      {"h", "o", "n", A::kKeepWithDist},        // both changed it
      {"n", "o", "n", A::kLeave},               // both changed it the same way
      {"h", "", "n", A::kKeepWithDist},         // the host made it before the package had it
      {"n", "", "n", A::kLeave},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideConffile(c.host, c.old, c.fresh), c.action)
        << c.host << " " << c.old << " " << c.fresh;
  }
}

TEST(DecideConffile, StaysDeletedText) {
  EXPECT_EQ(StaysDeletedText("/etc/app.conf"),
            "deploy: /etc/app.conf stays deleted, as this host left it");
  EXPECT_EQ(StaysDeletedText("/etc/\x1b[31m"),
            "deploy: /etc/\\x1b[31m stays deleted, as this host left it");
}

// The installer put the package's configuration file back where the host had deleted it: only
// that copy goes.
TEST(UndoRecreated, RemovesOnlyThePackagesOwnBytes) {
  TempDir dir;
  const std::string fresh = Sha256Hex("level = 1\n");
  dir.Write("etc/ours", "level = 1\n");
  dir.Write("etc/theirs", "level = 2\n");
  dir.Write("target", "level = 1\n");
  fixture::Link(dir, "etc/link", "../target");
  apputil::UniqueFd etc = testing::OpenDir(dir / "etc");
  for (const char* name : {"ours", "theirs", "link", "gone"}) {
    EXPECT_FALSE(UndoRecreated(etc.Get(), name, fresh, std::string("/etc/") + name)) << name;
  }
  struct stat st;
  EXPECT_NE(lstat((dir / "etc/ours").c_str(), &st), 0);
  EXPECT_EQ(lstat((dir / "etc/theirs").c_str(), &st), 0);
  EXPECT_EQ(lstat((dir / "etc/link").c_str(), &st), 0);
  EXPECT_EQ(lstat((dir / "target").c_str(), &st), 0);
}

}  // namespace
}  // namespace deploy
