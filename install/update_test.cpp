#include "install/update.h"

#include <gtest/gtest.h>

namespace install {
namespace {

TEST(UpdatePlanTest, EachEntryGetsItsStep) {
  using apputil::Kind;
  const struct Case {
    const char* name;
    Kind kind;
    const char* target_dir;
    bool target_open;
    Step step;
  } cases[] = {
      // Directories and links are handled at every level, their target directory open or not.
      {"usr", Kind::kDir, "/", true, Step::kDirectory},
      {"lib", Kind::kDir, "/usr", false, Step::kDirectory},
      {"demo", Kind::kLink, "/", true, Step::kLink},
      {"libdemo.so", Kind::kLink, "/usr/lib", false, Step::kLink},
      // Files at the package root are the package's own.
      {"install.sh", Kind::kOther, "/", true, Step::kSkip},
      {"a\nb", Kind::kOther, "/", true, Step::kSkip},
      // Below it, installed through the lane, or alone where the target directory is missing.
      {"tool", Kind::kOther, "/usr/bin", true, Step::kFile},
      {"tool", Kind::kOther, "/usr/bin", false, Step::kFileAlone},
      // A line break in the name, or above it, would add a line to the uninstall list.
      {"to\nol", Kind::kOther, "/usr/bin", true, Step::kRefused},
      {"tool", Kind::kOther, "/usr/b\nin", true, Step::kRefused},
      {"tool", Kind::kOther, "/usr/b\nin", false, Step::kRefused},
      {"d\nir", Kind::kDir, "/usr", true, Step::kDirectory},  // its files are refused in turn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target_dir) + " " + c.name);
    EXPECT_EQ(Plan({c.name, c.kind}, c.target_dir, c.target_open), c.step);
  }
}

}  // namespace
}  // namespace install
