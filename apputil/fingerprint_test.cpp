#include "apputil/fingerprint.h"

#include <gtest/gtest.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../tests/temp_dir.h"

namespace apputil {
namespace {

std::string Md5(std::string_view data) {
  char hex[MD5_DIGEST_STRING_LENGTH];
  return MD5Data(reinterpret_cast<const uint8_t*>(data.data()), data.size(), hex);
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

TEST(FingerprintTest, SelectedBytes) {
  TempDir dir;
  const struct {
    size_t size;
    std::string digested;  // empty: the whole content
  } cases[] = {{0, ""}, {1, ""}, {1024, ""}, {1025, ""}, {4096, ""}, {1 << 20, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = Pattern(c.size, 7);
    std::string want =
        c.size <= 1024 ? content : content.substr(0, 512) + content.substr(c.size - 512, 512);
    auto got = Gethash(dir.Write("f", content));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Md5(want));
  }
  EXPECT_EQ(*Gethash(dir.Write("e", "")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FingerprintTest, EqualEndsShareAFingerprint) {
  TempDir dir;
  std::string a = Pattern(2048, 1), b = a;
  for (size_t i = 512; i < 1536; ++i) b[i] = static_cast<char>(~b[i]);
  EXPECT_EQ(Gethash(dir.Write("a", a)), Gethash(dir.Write("b", b)));
  b[1536] ^= 1;
  EXPECT_NE(Gethash(dir.Write("a", a)), Gethash(dir.Write("b", b)));
}

TEST(FingerprintTest, NoFingerprint) {
  TempDir dir;
  dir.Write("f", "x");
  symlink("nowhere", (dir / "dangling").c_str());
  symlink("f", (dir / "link").c_str());
  EXPECT_FALSE(Gethash(dir / "missing"));
  EXPECT_FALSE(Gethash(dir / "dangling"));
  EXPECT_FALSE(Gethash(dir.path())) << "a directory reads with an error";
  EXPECT_EQ(Gethash(dir / "link"), Gethash(dir / "f"));
  if (geteuid() != 0) {
    chmod((dir / "f").c_str(), 0);
    EXPECT_FALSE(Gethash(dir / "f"));
  }
}

}  // namespace
}  // namespace apputil
