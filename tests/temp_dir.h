/*
 * Gives a test its own uniquely named directory on the host, builds paths and files inside it, and
 * deletes the tree when the object goes out of scope.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "read_file.h"

/// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "installer-test.XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable string.
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Without the owner's bits the directory could not be listed or emptied. Errors go to `ec`
    // because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  /// Writes `content` to `rel`, creating parent directories, and sets `mode` exactly.
  std::string Write(std::string_view rel, std::string_view content, mode_t mode = 0644) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    // The umask limits the mode at creation, hence the separate chmod.
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};
