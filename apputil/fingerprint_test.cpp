#include "apputil/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../tests/temp_dir.h"
#include "apputil/fd.h"

namespace apputil {
namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// The sample of the file at `path` when its size is taken to be `size`; "!" on a read error.
std::string Sample(const std::string& path, int64_t size) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  return fd.Valid() && ReadSample(fd.Get(), size, out) ? out : "!";
}

TEST(FingerprintTest, SelectedBytes) {
  TempDir dir;
  for (size_t size : {0, 1, 1024, 1025, 4096, 8192, 8193, 1 << 20}) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size, 7);
    const std::string want =
        size <= 1024 ? content : content.substr(0, 512) + content.substr(size - 512, 512);
    EXPECT_EQ(Sample(dir.Write("f", content), static_cast<int64_t>(size)), want);
  }
}

TEST(FingerprintTest, SizeTakenBeforeTheFileChanged) {
  TempDir dir;
  const std::string content = Pattern(3000, 3);
  const std::string f = dir.Write("f", content);
  // Grown since: a small file is read to its end, a large one up to the size it had.
  EXPECT_EQ(Sample(f, 10), content);
  EXPECT_EQ(Sample(f, 2000), content.substr(0, 512) + content.substr(1488, 512));
  // Shrunk since: the blocks are zero-filled.
  EXPECT_EQ(Sample(f, 3300),
            content.substr(0, 512) + content.substr(2788) + std::string(300, '\0'));
  EXPECT_EQ(Sample(f, 20000), content.substr(0, 512) + std::string(512, '\0'));
  EXPECT_EQ(Sample(dir.path(), 0), "!") << "a directory reads with an error";
}

TEST(FingerprintTest, EqualEndsShareASample) {
  TempDir dir;
  std::string a = Pattern(2048, 1), b = a;
  for (size_t i = 512; i < 1536; ++i) b[i] = static_cast<char>(~b[i]);
  EXPECT_EQ(Sample(dir.Write("a", a), 2048), Sample(dir.Write("b", b), 2048));
  b[1536] ^= 1;
  EXPECT_NE(Sample(dir.Write("a", a), 2048), Sample(dir.Write("b", b), 2048));
}

}  // namespace
}  // namespace apputil
