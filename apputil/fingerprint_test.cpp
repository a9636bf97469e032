/*
 * Checks which bytes of a file decide its fingerprint and which paths have none. The expected
 * digests are MD5 over bytes picked here from generated content, so a wrong choice of blocks shows
 * up as a different digest. Each test builds its files in a TempDir of its own.
 */
#include "apputil/fingerprint.h"

#include <gtest/gtest.h>
#include <md5.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "../tests/temp_dir.h"
#include "apputil/fd.h"

namespace apputil {
namespace {

std::string Md5(std::string_view data) {
  char hex[MD5_DIGEST_STRING_LENGTH];
  return MD5Data(reinterpret_cast<const uint8_t*>(data.data()), data.size(), hex);
}

// 131 shares no factor with 251, so the bytes repeat only every 251 positions: a block read from
// an offset that is wrong by anything but a multiple of 251 differs from the wanted one.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

TEST(FingerprintTest, SelectedBytes) {
  TempDir dir;
  const struct {
    size_t size;
    bool whole;  // digested whole, else its first and last 512 bytes
  } cases[] = {{0, true}, {1, true}, {1024, true}, {1025, false}, {4096, false}, {1 << 20, false}};
  // 1024 and 1025 lie on either side of kHashWhole. At 1025 the two blocks are bytes 0 to 511 and
  // 513 to 1024, so byte 512 alone is left out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = Pattern(c.size, 7);
    std::string want =
        c.whole ? content : content.substr(0, 512) + content.substr(c.size - 512, 512);
    auto got = Gethash(dir.Write("f", content));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Md5(want));
  }
  EXPECT_EQ(*Gethash(dir.Write("e", "")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FingerprintTest, EqualEndsShareAFingerprint) {
  TempDir dir;
  std::string a = Pattern(2048, 1), b = a;
  // Inverts bytes 512 to 1535, everything between the two end blocks of a 2048-byte file.
  for (size_t i = 512; i < 1536; ++i) b[i] = static_cast<char>(~b[i]);
  EXPECT_EQ(Gethash(dir.Write("a", a)), Gethash(dir.Write("b", b)));
  // 2048 - 512 = 1536 is the first byte of the last block, so a single flipped bit here must
  // change the result.
  b[1536] ^= 1;
  EXPECT_NE(Gethash(dir.Write("a", a)), Gethash(dir.Write("b", b)));
}

TEST(FingerprintTest, NoFingerprint) {
  TempDir dir;
  dir.Write("f", "x");
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // A socket cannot be opened, by root either.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = dir / "socket";
  // Strictly less, because the copy below also brings the terminating zero.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const UniqueFd sock(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(sock.Valid());
  ASSERT_EQ(bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_FALSE(Gethash(dir / "missing"));
  EXPECT_FALSE(Gethash(dir / "dangling"));
  EXPECT_FALSE(Gethash(socket_path)) << "cannot be opened";
  EXPECT_FALSE(Gethash(dir / "fifo")) << "not a regular file, and not waited for";
  EXPECT_FALSE(Gethash(dir.path())) << "a directory reads with an error";
  // A regular file whose first read fails: address 0 of this process is not mapped.
  EXPECT_FALSE(Gethash("/proc/self/mem")) << "the read error is not an empty file";
  EXPECT_EQ(Gethash(dir / "link"), Gethash(dir / "f"));
}

}  // namespace
}  // namespace apputil
