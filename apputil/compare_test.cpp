#include "apputil/compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../tests/temp_dir.h"
#include "apputil/fd.h"

namespace apputil {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

UniqueFd Open(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY)); }

bool Same(const TempDir& dir, const std::string& a, const std::string& b) {
  UniqueFd fa = Open(dir.Write("a", a)), fb = Open(dir.Write("b", b));
  return SameContent(fa.Get(), fb.Get());
}

TEST(SameContentTest, OneByteChangedAnywhereInAFileOfAnySizeDiffers) {
  TempDir dir;
  // Around the read chunk (128 KiB) and well past it.
  for (size_t size : {1, 2, 1024, 1025, 4096, 131071, 131072, 131073, 3 * 1048576 + 17}) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size);
    EXPECT_TRUE(Same(dir, content, content));
    for (size_t at : {size_t{0}, size / 2, size - 1}) {
      SCOPED_TRACE(at);
      std::string changed = content;
      changed[at] ^= 1;
      EXPECT_FALSE(Same(dir, content, changed));
      EXPECT_FALSE(Same(dir, changed, content));
    }
  }
  EXPECT_TRUE(Same(dir, "", ""));
}

TEST(SameContentTest, WhatTheFilesHoldWhenReadDecidesNotTheirSizesBefore) {
  TempDir dir;
  const std::string content = Pattern(300000) + std::string(1000, '\0');
  // Equal when their sizes were taken, then one grew or lost its zero tail: only a comparison
  // that reads both to their ends sees it.
  const std::string path_a = dir.Write("a", content), path_b = dir.Write("b", content);
  UniqueFd a = Open(path_a), b = Open(path_b);
  ASSERT_EQ(truncate(path_b.c_str(), 300000), 0);
  EXPECT_FALSE(SameContent(a.Get(), b.Get()));
  EXPECT_FALSE(SameContent(b.Get(), a.Get()));
  ASSERT_EQ(truncate(path_b.c_str(), 301000), 0);  // zeros again
  EXPECT_TRUE(SameContent(a.Get(), b.Get()));
  dir.Write("b", content + "x");
  EXPECT_FALSE(SameContent(a.Get(), b.Get()));
  // The descriptors' positions are left alone: a copy can follow from the same one.
  EXPECT_EQ(lseek(a.Get(), 0, SEEK_CUR), 0);
}

TEST(SameContentTest, ReadErrorOnEitherSideIsNotTheSame) {
  TempDir dir;
  UniqueFd file = Open(dir.Write("f", "")), directory = Open(dir.path());
  EXPECT_FALSE(SameContent(file.Get(), directory.Get()));
  EXPECT_FALSE(SameContent(directory.Get(), file.Get()));
  EXPECT_FALSE(SameContent(-1, file.Get()));
}

}  // namespace
}  // namespace apputil
