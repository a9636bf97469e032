/*
 * Runs a table of hosts and packages through Decide and compares the plan that comes back for each
 * row. A lambda turns a string of flag letters into Facts, so a row spells out only the facts that
 * hold. Decide works from Facts alone, so no store, record or root is needed here.
 */
#include <gtest/gtest.h>

#include "deploy/passes.h"

namespace deploy {
namespace {

TEST(Decide, WhatAPackageAsksOfTheHost) {
  // The facts by flags: s same list, h healthy, f --force, r an installer running,
  // d --allow-downgrade.
  const auto facts = [](std::string_view flags, const char* version, const char* installed) {
    // A letter missing from the string leaves its fact false, so "" means all five are false.
    Facts f;
    f.same_list = flags.find('s') != flags.npos;
    f.healthy = flags.find('h') != flags.npos;
    f.force = flags.find('f') != flags.npos;
    f.installer_running = flags.find('r') != flags.npos;
    f.allow_downgrade = flags.find('d') != flags.npos;
    f.version = version;
    f.installed = installed;
    return f;
  };
  // Versions go by Debian order, not text order: 1.9 is older than 1.10 because 9 < 10, and 2~rc1
  // is older than 2.
  struct Case {
    const char* what;
    const char* flags;
    const char* version;
    const char* installed;
    Plan plan;
  } cases[] = {
      {"a first install", "", "1", "", Plan::kNew},
      {"an update", "", "2", "1", Plan::kNew},
      {"the same list, healthy", "sh", "2", "2", Plan::kUnchanged},
      {"the same list, its last run failed", "s", "2", "2", Plan::kAgain},
      {"the same list, forced", "shf", "2", "2", Plan::kAgain},
      {"the same list, an installer running", "shr", "2", "2", Plan::kAgain},
      {"an older version", "", "1.9", "1.10", Plan::kDowngrade},
      {"an older version, allowed", "d", "1.9", "1.10", Plan::kNew},
      {"--force is not --allow-downgrade", "f", "1", "2", Plan::kDowngrade},
      {"a release candidate after its release", "", "2~rc1", "2", Plan::kDowngrade},
      {"a lower epoch", "", "9.0", "1:1.0", Plan::kDowngrade},
      {"another list of the same version", "", "2", "2", Plan::kNew},
      {"a newer revision", "", "2-2", "2-1", Plan::kNew},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(facts(c.flags, c.version, c.installed)), c.plan) << c.what;
  }
}

}  // namespace
}  // namespace deploy
