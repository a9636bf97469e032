/*
 * Runs ParseOptions on command lines written as single strings, which Words cuts into arguments.
 * One test checks a preview with many options and the exact `passed` list; the other two walk
 * tables of accepted and refused lines, comparing mode and argument or the full complaint.
 */
#include "deploy/options.h"

#include <gtest/gtest.h>

namespace deploy {
namespace {

// Splits on spaces only and knows no quoting, so an empty argument or one with a space in it
// cannot be written this way. An empty line gives an empty vector, which the first row of Errors
// uses.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    // Skips the empty piece between two neighbouring spaces: in "a  b" the second search finds end
    // equal to pos, and nothing is pushed.
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Every option combines with --check: the sealed run gets them all but --check and --diff.
TEST(Options, CheckCombinesWithEveryOption) {
  // The numbers and the directory all differ from the defaults, so an option that was dropped or
  // stored in the wrong field shows up below.
  const Parsed p = ParseOptions(
      Words("--check --diff --wait 5 --timeout 9 --health-timeout 3 --health true --dir /srv/pkg "
            "--allow-unsigned --force --strict --json pkg.tar.gz"));
  ASSERT_TRUE(p.ok) << p.complaint;
  const Options& o = p.options;
  EXPECT_TRUE(o.check && o.diff && o.allow_unsigned && o.force && o.strict && o.json);
  EXPECT_EQ(o.wait, 5u);
  EXPECT_EQ(o.timeout, 9u);
  EXPECT_EQ(o.health_timeout, 3u);
  EXPECT_EQ(o.health, "true");
  EXPECT_EQ(o.dir, "/srv/pkg");
  EXPECT_EQ(o.arg, "pkg.tar.gz");
  // The comparison covers order as well: words stay in the order given, each value right after its
  // option, and the package name is left out.
  EXPECT_EQ(o.passed, Words("--wait 5 --timeout 9 --health-timeout 3 --health true --dir /srv/pkg "
                            "--allow-unsigned --force --strict --json"));
}

TEST(Options, ModesAndDefaults) {
  struct Case {
    const char* args;
    Mode mode;
    const char* arg;
  } cases[] = {
      {"pkg.tar.gz", Mode::kInstall, "pkg.tar.gz"},
      {"--rollback app", Mode::kRollback, "app"},
      {"--status", Mode::kStatus, ""},
      {"--status app --json", Mode::kStatus, "app"},
      {"--manifest dir --version 1.0 --conffiles list", Mode::kManifest, "dir"},
      {"--unpack old.tar.gz", Mode::kUnpack, "old.tar.gz"},
      {"--help", Mode::kHelp, ""},
      {"--check -- -odd.tar.gz", Mode::kInstall, "-odd.tar.gz"},
      {"--remove app", Mode::kRemove, "app"},
      {"--remove --purge --check --json app", Mode::kRemove, "app"},
      {"--verify app --json", Mode::kVerify, "app"},
      {"--files app", Mode::kFiles, "app"},
      {"--owner /usr/bin/tool", Mode::kOwner, "/usr/bin/tool"},
      {"--force-overwrite pkg.tar.gz", Mode::kInstall, "pkg.tar.gz"},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseOptions(Words(c.args));
    // A failed ASSERT leaves the whole test, so the rows after it are not tried; the EXPECT lines
    // below let the loop go on.
    ASSERT_TRUE(p.ok) << c.args << ": " << p.complaint;
    EXPECT_EQ(p.options.mode, c.mode) << c.args;
    EXPECT_EQ(p.options.arg, c.arg) << c.args;
  }
  // With only a package given, the fields read here hold their initial values from Options.
  const Options d = ParseOptions({"x.tar.gz"}).options;
  EXPECT_EQ(d.wait, 600u);
  EXPECT_EQ(d.timeout, 1800u);
  EXPECT_EQ(d.health_timeout, 60u);
  EXPECT_EQ(d.dir, "/opt/pkg");
}

TEST(Options, Errors) {
  struct Case {
    const char* args;
    const char* complaint;  // "" for the bare usage
  } cases[] = {
      {"", ""},
      {"--check", ""},
      {"--rollback", ""},
      {"a.tar.gz b.tar.gz", ""},
      {"--bogus x", "unknown option --bogus"},
      {"--wait", "--wait needs a value"},
      {"--timeout 1.5 x", "--timeout needs whole seconds"},
      {"--wait -1 x", "--wait needs whole seconds"},
      {"--version 1 x.tar.gz", "--version goes with --manifest"},
      {"--conffiles f x.tar.gz", "--conffiles goes with --manifest"},
      {"--check --verify app", "--check goes with a package, --rollback or --remove"},
      {"--purge pkg.tar.gz", "--purge goes with --remove"},
      {"--verify --purge app", "--purge goes with --remove"},
      {"--remove --force-overwrite app", "--force-overwrite goes with a package"},
      {"--owner usr/bin/tool", "--owner needs an absolute path, not usr/bin/tool"},
      {"--owner", ""},
      {"--remove ../etc", "not an application name: ../etc"},
      {"--verify", ""},
      {"--remove --verify app", "--remove and --verify are two commands; give one"},
      {"--rollback --remove app", "--rollback and --remove are two commands; give one"},
      {"--files -- \x1b", "not an application name: \\x1b"},
      {"--check --status app", "--check goes with a package, --rollback or --remove"},
      {"--check --manifest dir", "--check goes with a package, --rollback or --remove"},
      {"--diff x.tar.gz", "--diff goes with --check"},
  };
  // Complaints are compared in full, so the rows also fix which check speaks first: "--owner"
  // alone gets the bare usage, not the path complaint. In the "--files" row the argument is a
  // single escape byte, while the expected text spells it as the four characters \x1b.
  for (const Case& c : cases) {
    const Parsed p = ParseOptions(Words(c.args));
    EXPECT_FALSE(p.ok) << c.args;
    EXPECT_EQ(p.complaint, c.complaint) << c.args;
  }
}

}  // namespace
}  // namespace deploy
