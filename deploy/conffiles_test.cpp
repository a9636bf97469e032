#include "deploy/conffiles.h"

#include <gtest/gtest.h>

#include "deploy/conffile_decision.h"

namespace deploy {
namespace {

struct Case {
  const char *host, *old, *fresh;
  ConffileAction want;
  const char* why;
};

// Each configuration file is decided from three checksums: the host's file, the installed
// package's version and the new package's ("" for none).
TEST(ConffileDecision, FromTheThreeChecksums) {
  const Case cases[] = {
      {"", "A", "A", ConffileAction::kStayDeleted, "the host deleted it: it stays deleted"},
      {"", "A", "B", ConffileAction::kStayDeletedDist,
       "the host deleted it, the vendor changed it: deleted, the new version as .dist"},
      {"", "", "B", ConffileAction::kLeave, "new in this package, the host has none"},
      {"A", "A", "A", ConffileAction::kLeave, "nobody changed it"},
      {"H", "A", "A", ConffileAction::kLeave, "the vendor changed nothing: the host's stays"},
      {"B", "A", "B", ConffileAction::kLeave, "the host already has the new version"},
      {"A", "A", "B", ConffileAction::kTakeNew, "only the vendor changed it"},
      {"H", "A", "B", ConffileAction::kKeepDist, "both changed it"},
      {"H", "", "B", ConffileAction::kKeepDist, "the installed package shipped none: host's own"},
      {"B", "", "B", ConffileAction::kLeave, "the host's own is the new version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideConffile(c.host, c.old, c.fresh), c.want) << c.why;
  }
}

// A rollback puts back a version this host ran before: "old" is the newer version rolled back
// from, "fresh" the one put back. What the host did since stays, with no .dist of the older one.
TEST(ConffileDecision, OnARollback) {
  const Case cases[] = {
      {"", "B", "A", ConffileAction::kStayDeleted, "deleted since: stays deleted, no .dist"},
      {"", "A", "A", ConffileAction::kStayDeleted, "deleted, the same in both: stays deleted"},
      {"H", "B", "A", ConffileAction::kLeave, "edited since: the edit stays, no .dist"},
      {"B", "B", "A", ConffileAction::kTakeNew, "never edited: the older version comes back"},
      {"A", "B", "A", ConffileAction::kLeave, "already the older version"},
      {"", "", "A", ConffileAction::kLeave, "the newer version shipped none, nor has the host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OnRollback(DecideConffile(c.host, c.old, c.fresh)), c.want) << c.why;
  }
}

}  // namespace
}  // namespace deploy
