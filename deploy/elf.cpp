// The architecture an ELF executable is built for, and whether this machine runs it.

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "deploy/verify.h"

namespace deploy {

std::string ElfArch(int fd) {
  unsigned char h[40];
  size_t got = 0;
  while (got < sizeof h) {
    const ssize_t n = pread(fd, h + got, sizeof h - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return "";
  const int elf_class = h[4];  // 1: 32-bit, 2: 64-bit
  const bool little = h[5] == 1;
  const unsigned machine = little ? h[18] + h[19] * 256u : h[18] * 256u + h[19];
  // e_flags lies at 36 in 32-bit files; the hard-float bit of ARM (EF_ARM_ABI_FLOAT_HARD).
  const unsigned arm_flags = h[36] + h[37] * 256u;
  const struct {
    unsigned machine;
    int elf_class;
    bool little;
    const char* arch;
  } kTable[] = {
      {3, 1, true, "i386"},      {62, 2, true, "amd64"},    {62, 1, true, "x32"},
      {183, 2, true, "arm64"},   {243, 2, true, "riscv64"}, {8, 1, true, "mipsel"},
      {8, 2, true, "mips64el"},  {8, 1, false, "mips"},     {21, 2, true, "ppc64el"},
      {21, 2, false, "ppc64"},   {20, 1, false, "powerpc"}, {22, 2, false, "s390x"},
      {258, 2, true, "loong64"},
  };
  if (machine == 40 && elf_class == 1 && little) return (arm_flags & 0x400) ? "armhf" : "armel";
  for (const auto& t : kTable) {
    if (t.machine == machine && t.elf_class == elf_class && t.little == little) return t.arch;
  }
  return "machine-" + std::to_string(machine);
}

bool MachineRuns(std::string_view machine, std::string_view arch) {
  const auto starts = [&](std::string_view prefix) { return machine.starts_with(prefix); };
  const bool i86 = machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86";
  if (arch == "amd64" || arch == "x32") return machine == "x86_64";
  if (arch == "i386") return machine == "x86_64" || i86;
  if (arch == "arm64") return machine == "aarch64";
  if (arch == "armhf") return machine == "aarch64" || starts("armv7") || starts("armv8");
  if (arch == "armel") return machine == "aarch64" || starts("arm");
  if (arch == "riscv64") return machine == "riscv64";
  if (arch == "mipsel" || arch == "mips") return machine == "mips";
  if (arch == "mips64el") return machine == "mips64";
  if (arch == "ppc64el") return machine == "ppc64le";
  if (arch == "ppc64") return machine == "ppc64";
  if (arch == "powerpc") return machine == "ppc";
  if (arch == "s390x") return machine == "s390x";
  if (arch == "loong64") return machine == "loongarch64";
  return false;
}

std::string HostMachine() {
  struct utsname u;
  if (uname(&u) != 0) return "";
  return u.machine;
}

bool HostRuns(std::string_view arch) { return MachineRuns(HostMachine(), arch); }

}  // namespace deploy
