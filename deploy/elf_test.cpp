#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "apputil/listfile.h"
#include "deploy/test_util.h"
#include "deploy/verify.h"

namespace deploy {
namespace {

// The first 40 bytes of an ELF header: class, byte order, machine, and ARM's flags at 36.
std::string Header(int elf_class, bool little, unsigned machine, unsigned flags = 0) {
  std::string h(40, '\0');
  h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = static_cast<char>(elf_class);
  h[5] = little ? 1 : 2;
  h[18] = static_cast<char>(little ? machine & 255 : machine >> 8);
  h[19] = static_cast<char>(little ? machine >> 8 : machine & 255);
  h[36] = static_cast<char>(flags & 255);
  h[37] = static_cast<char>(flags >> 8);
  return h;
}

std::string ArchOf(const TempDir& dir, const std::string& content) {
  const std::string path = dir.Write("f", content);
  apputil::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return ElfArch(fd.Get());
}

TEST(Elf, ArchitectureFromTheHeader) {
  TempDir dir;
  const struct {
    std::string header;
    const char* arch;
  } cases[] = {
      {Header(2, true, 62), "amd64"},
      {Header(1, true, 62), "x32"},
      {Header(1, true, 3), "i386"},
      {Header(2, true, 183), "arm64"},
      {Header(1, true, 40, 0x400), "armhf"},
      {Header(1, true, 40, 0x5000200), "armel"},
      {Header(2, true, 243), "riscv64"},
      {Header(1, true, 8), "mipsel"},
      {Header(2, true, 8), "mips64el"},
      {Header(1, false, 8), "mips"},
      {Header(2, true, 21), "ppc64el"},
      {Header(2, false, 21), "ppc64"},
      {Header(1, false, 20), "powerpc"},
      {Header(2, false, 22), "s390x"},
      {Header(2, true, 258), "loong64"},
      {Header(2, false, 62), "machine-62"},
      {Header(2, true, 4660), "machine-4660"},
      {Header(2, true, 62).substr(0, 39), ""},
      {"#!/bin/sh\n" + std::string(40, ' '), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    EXPECT_EQ(ArchOf(dir, c.header), c.arch);
  }
  // This very program, as built (also under an emulator, which reports its machine).
  apputil::UniqueFd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
#if defined(__x86_64__)
  EXPECT_EQ(ElfArch(self.Get()), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(ElfArch(self.Get()), "arm64");
#endif
  EXPECT_TRUE(HostRuns(ElfArch(self.Get())));
}

TEST(Elf, WhichMachinesRunWhichArchitectures) {
  const struct {
    const char* machine;
    const char* runs;      // space-separated
    const char* runs_not;  // space-separated
  } cases[] = {
      {"x86_64", "amd64 i386 x32", "arm64 armhf machine-62"},
      {"i686", "i386", "amd64 x32"},
      {"i386", "i386", "amd64"},
      {"aarch64", "arm64 armhf armel", "amd64 riscv64"},
      {"armv7l", "armhf armel", "arm64"},
      {"armv8l", "armhf armel", "arm64"},
      {"armv6l", "armel", "armhf arm64"},
      {"riscv64", "riscv64", "arm64"},
      {"mips", "mipsel mips", "mips64el"},
      {"mips64", "mips64el", "mipsel"},
      {"ppc64le", "ppc64el", "ppc64 powerpc"},
      {"ppc64", "ppc64", "ppc64el"},
      {"ppc", "powerpc", "ppc64"},
      {"s390x", "s390x", "amd64"},
      {"loongarch64", "loong64", "amd64"},
  };
  const auto words = [](const char* s) { return apputil::SplitBlanks(s); };
  for (const auto& c : cases) {
    for (const auto& a : words(c.runs))
      EXPECT_TRUE(MachineRuns(c.machine, a)) << c.machine << " " << a;
    for (const auto& a : words(c.runs_not))
      EXPECT_FALSE(MachineRuns(c.machine, a)) << c.machine << " " << a;
  }
}

}  // namespace
}  // namespace deploy
