/*
 * Checks how MemberDirs turns a tar listing into a set of relative directory paths, with one table
 * row for each parsing rule.
 */
#include "install/restore.h"

#include <gtest/gtest.h>

namespace install {
namespace {

TEST(RestoreTest, MemberDirectoriesAreReadFromTheEscapedListing) {
  using S = std::set<std::string>;
  // The listings carry two levels of escaping: `\\n` in a literal reaches MemberDirs as a
  // backslash and an n, to be decoded inside a name, while `\n` is the real line end between
  // members.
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

}  // namespace
}  // namespace install
