#include "install/restore.h"

#include <gtest/gtest.h>
#include <limits.h>

#include "install/safe_copy.h"

namespace install {
namespace {

TEST(RestoreTest, MemberDirectoriesAreReadFromTheEscapedListing) {
  using S = std::set<std::string>;
  const struct {
    const char* name;
    std::string listing;
    S dirs;
  } cases[] = {
      {"directories end with a slash",
       "etc/demo/\netc/demo/demo.conf\nvar/lib/x/\n",
       {"etc/demo", "var/lib/x"}},
      {"a line feed in a name forges no line",
       "var/lib/demo/state/x\\nvar/lib/demo/\n",
       {"var/lib/demo/state/x\nvar/lib/demo"}},
      {"escapes",
       "a\\\\b/\nt\\tab/\noct\\303\\251/\nbell\\a\\b\\f\\r\\v/\n",
       {"a\\b", "t\tab", "oct\xc3\xa9", "bell\a\b\f\r\v"}},
      {"a backslash before a slash is not the end", "dir\\\\/\n", {"dir\\"}},
      {"leading ./ and / dropped, last line without its end",
       "./etc/a/\n/etc/b/",
       {"etc/a", "etc/b"}},
      {"nothing but files", "etc/demo.conf\n", {}},
      {"the root itself is no member", "/\n./\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MemberDirs(c.listing), c.dirs);
  }
}

TEST(RestoreTest, CompanionNamesFitAnyLegalName) {
  for (size_t size : {1, 240, 241, 250, NAME_MAX}) {
    SCOPED_TRACE(size);
    const std::string name(size, 'n');
    const std::string companion = CompanionName(name);
    EXPECT_LE(companion.size(), static_cast<size_t>(NAME_MAX));
    EXPECT_EQ(companion.substr(0, std::min<size_t>(size, NAME_MAX - 15)),
              name.substr(0, NAME_MAX - 15));
    EXPECT_EQ(companion.size(), std::min<size_t>(size + 15, NAME_MAX));
    EXPECT_NE(companion, name);
  }
}

}  // namespace
}  // namespace install
