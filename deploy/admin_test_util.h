#pragma once

// What the tests of deploy's administration share: MANIFEST lines built from the content they
// name, and a system tree in a temporary directory to hold them against.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../tests/temp_dir.h"
#include "deploy/verify.h"

namespace deploy::fixture {

inline std::string FileLine(const std::string& path, const std::string& content,
                            const char* mode = "644") {
  return std::string("f ") + mode + " " + Sha256Hex(content) + " " + path;
}
inline std::string LinkLine(const std::string& path, const std::string& text) {
  return "l - " + Sha256Hex(text) + " " + path;
}
inline std::string DirLine(const std::string& path) { return "d 755 - " + path; }
inline std::string ConfLine(const std::string& path) { return "c - - " + path; }

/// The MANIFEST text of application `app` 1.0 made of `lines`.
inline std::string ManifestText(const std::string& app, const std::vector<std::string>& lines) {
  std::string text = "app " + app + "\nversion 1.0\narch amd64\n";
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

/// The MANIFEST of application `app` 1.0 made of `lines`, parsed.
inline Manifest MakeManifest(const std::string& app, const std::vector<std::string>& lines) {
  Manifest m;
  const apputil::Status err = ParseManifest(ManifestText(app, lines), m);
  EXPECT_FALSE(err) << err->Text();
  return m;
}

/// Writes the MANIFEST of `app` made of `lines` as STORE/APP/MANIFEST below `dir`.
inline void StoreManifest(const TempDir& dir, const std::string& store, const std::string& app,
                          const std::vector<std::string>& lines) {
  dir.Write(store + "/" + app + "/MANIFEST", ManifestText(app, lines));
}

/// A link at `rel` below `dir` with `text`, its directories made.
inline void Link(const TempDir& dir, const std::string& rel, const std::string& text) {
  dir.Write(rel + ".tmp", "");
  unlink((dir / (rel + ".tmp")).c_str());
  ASSERT_EQ(symlink(text.c_str(), (dir / rel).c_str()), 0) << rel;
}

}  // namespace deploy::fixture
