// Shared fixture for system tests: a throwaway root holding a package at /opt/pkg/demo with the
// built installer in it, and the directories an installed system has for the installer's lists.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.h"

inline constexpr const char* kPkg = "/opt/pkg/demo";

/// Gives `root` what an installed system has for the installer's lists, and the package at kPkg
/// with the built installer in it.
inline void PrepareSystem(sandbox::Root& root) {
  root.Mkdir("/usr/local/uninstall");
  root.Mkdir("/usr/local/version");
  root.AddInstaller(kPkg);
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    PrepareSystem(root);
  }

  /// Writes `rel` below the package root.
  void Pkg(const std::string& rel, std::string_view content, mode_t mode = 0644) {
    root.Write(std::string(kPkg) + "/" + rel, content, mode);
  }

  /// Runs the installer by its absolute path (or `script`) inside the root.
  sandbox::Result Install(const std::string& script = "/opt/pkg/demo/installer",
                          const std::string& cwd = "/") {
    return root.Run(script, cwd);
  }

  sandbox::Root root;
};

/// The status documents printed in `out` ("{...} " lines), in order, without the trailing space.
inline std::vector<std::string> StatusWrites(const std::string& out) {
  std::vector<std::string> docs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.size() > 2 && line.front() == '{' && line.back() == ' ') {
      docs.push_back(line.substr(0, line.size() - 1));
    }
    pos = end + 1;
  }
  return docs;
}

/// The status document for the given values.
inline std::string Doc(long now, long total, int complete, const std::string& step) {
  return "{\"now\":" + std::to_string(now) + ",\"total\":" + std::to_string(total) +
         ",\"complete\":" + std::to_string(complete) + ",\"reboot\":0,\"error\":\"\",\"step\":\"" +
         step + "\",\"description\":\"\"}";
}
