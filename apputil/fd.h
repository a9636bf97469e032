#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace apputil {

/// Owns a file descriptor and closes it on every way out of its scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  /// Closes the descriptor now; returns close()'s result (0 when there was none).
  int Close() { return Reset(); }
  /// Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int Reset(int fd = -1) {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = fd;
    return rc;
  }
  int fd_ = -1;
};

/// Owns an open directory stream.
class UniqueDir {
 public:
  explicit UniqueDir(DIR* d) : d_(d) {}
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() {
    if (d_) ::closedir(d_);
  }
  DIR* Get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  DIR* d_;
};

/// Writes all of `data` to `fd`, retrying after interruptions and partial writes.
/// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace apputil
