#pragma once

#include <unistd.h>

#include <string>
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

 private:
  int Reset(int fd = -1) {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = fd;
    return rc;
  }
  int fd_ = -1;
};

/// Writes all of `data` to `fd`, retrying after interruptions and partial writes.
/// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

/// Appends to `out` everything `fd` gives until its end, retrying after interruptions.
/// Returns 0, or the errno of the read that failed.
int ReadAll(int fd, std::string& out);

}  // namespace apputil
