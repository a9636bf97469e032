#pragma once

// What deploy's unit tests share: running a shell command, the tools they need, a package tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/temp_dir.h"
#include "apputil/fd.h"

namespace deploy::testing {

struct Ran {
  int status = -1;
  std::string out;  ///< standard output and error
};

/// Runs `command` with /bin/sh, its output captured.
inline Ran Sh(const std::string& command) {
  Ran r;
  FILE* p = popen(("exec 2>&1; " + command).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

/// `s` quoted for the shell.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// True when `tool` is installed, asking scripts/deps for the test's packages once.
inline bool HaveTool(const std::string& tool) {
  static const bool asked = [] {
    Sh(std::string(REPO_DIR) + "/scripts/deps signify-openbsd busybox");
    return true;
  }();
  (void)asked;
  return Sh("command -v " + tool).status == 0;
}

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

#define TOOL_REQUIRED(tool)                                                              \
  do {                                                                                   \
    if (!::deploy::testing::HaveTool(tool)) {                                            \
      if (::deploy::testing::InCi()) GTEST_FAIL() << tool " missing (see scripts/deps)"; \
      GTEST_SKIP() << tool " missing (see scripts/deps)";                                \
    }                                                                                    \
  } while (0)

/// A directory descriptor of `path`.
inline apputil::UniqueFd OpenDir(const std::string& path) {
  return apputil::UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

/// This test program, an ELF executable of this machine, copied to `path` as a package's
/// installer.
inline void CopySelf(const std::string& path) {
  ASSERT_EQ(Sh("cp /proc/" + std::to_string(getpid()) + "/exe " + Quote(path)).status, 0);
  chmod(path.c_str(), 0755);
}

/// A package tree below `root`: files of several modes, a big file, an empty one, links,
/// directories of their own modes, and names with spaces, a leading '-', UTF-8 and a backslash.
inline void MakePackage(const TempDir& dir, const std::string& root) {
  const std::string r = root + "/";
  dir.Write(r + "etc/app.conf", "level = 1\n", 0644);
  dir.Write(r + "etc/app.d/extra conf", "x\n", 0600);
  dir.Write(r + "usr/bin/app", "#!/bin/sh\necho v1\n", 0755);
  dir.Write(r + "usr/bin/suid", "s", 04755);
  dir.Write(r + "usr/share/app/-dash", "", 0444);
  dir.Write(r + "usr/share/app/caf\xc3\xa9 \xe2\x98\x83", "utf-8\n", 0644);
  dir.Write(r + "usr/share/app/back\\slash", "b", 0640);
  dir.Write(r + "usr/share/app/big", std::string(300 * 1024 + 17, 'z'), 0644);
  dir.Write(r + "usr/share/app/" + std::string(90, 'n') + "/long", "long", 0644);
  symlink("app", (dir / (r + "usr/bin/link")).c_str());
  symlink("/nowhere/at all", (dir / (r + "usr/bin/dangling")).c_str());
  symlink("usr/share", (dir / (r + "share")).c_str());
  mkdir((dir / (r + "var")).c_str(), 0700);
  mkdir((dir / (r + "var/empty")).c_str(), 0755);
  chmod((dir / (r + "usr/share/app")).c_str(), 02775);
}

}  // namespace deploy::testing
