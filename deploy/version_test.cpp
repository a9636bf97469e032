#include "deploy/version.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

struct Case {
  const char* a;
  const char* op;  // "lt", "eq" or "gt": how a stands to b
  const char* b;
};

// Each row once as written, once reversed; dpkg is asked the same question where it is here.
constexpr Case kCases[] = {
    {"1.0", "eq", "1.0"},
    {"1.0", "lt", "1.1"},
    {"1.9", "lt", "1.10"},         // digit runs are numbers
    {"1.01", "eq", "1.1"},         // leading zeros do not count
    {"1.0~rc1", "lt", "1.0"},      // ~ sorts before the end
    {"1.0~rc1", "lt", "1.0~rc2"},  //
    {"1.0~~", "lt", "1.0~"},       //
    {"1.0", "lt", "1.0a"},         // the end before a letter
    {"1.0a", "lt", "1.0+"},        // letters before other characters
    {"1.0+", "lt", "1.0."},        //
    {"1:0.1", "gt", "9.9"},        // the epoch first
    {"0:1.0", "eq", "1.0"},        // no epoch is epoch 0
    {"10:1", "gt", "9:1"},         //
    {"2.4.2-3+deb12u9", "lt", "2.4.2-3+deb12u11"},
    {"2.4.2-3", "lt", "2.4.2-3+deb12u1"},
    {"1.0-1", "gt", "1.0"},      // a revision after none
    {"1.0-1", "lt", "1.0-1.1"},  //
    {"1.0-a-1", "gt", "1.0-a"},  // the last dash starts the revision
    {"1.0-10", "gt", "1.0-9"},   //
    {"a", "gt", "1"},            // a digit run ends a letter run's comparison
    {"1.0.0", "gt", "1.0"},      //
    {"99999999999999999999", "lt", "100000000000000000000"},  // numbers past 64 bits
};

int Sign(int n) { return n < 0 ? -1 : n > 0 ? 1 : 0; }
int Expected(const std::string& op) { return op == "lt" ? -1 : op == "gt" ? 1 : 0; }

TEST(Versions, OrderAsDebianOrdersThem) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Sign(deploy::CompareVersions(c.a, c.b)), Expected(c.op)) << c.a << " " << c.b;
    EXPECT_EQ(Sign(deploy::CompareVersions(c.b, c.a)), -Expected(c.op)) << c.b << " " << c.a;
  }
}

TEST(Versions, TheTableIsDpkgs) {
  if (std::system("command -v dpkg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dpkg here";
  for (const Case& c : kCases) {
    const std::string cmd =
        std::string("dpkg --compare-versions '") + c.a + "' " + c.op + " '" + c.b + "'";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  }
}

}  // namespace
