#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "apputil/error.h"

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
  /// Closes the descriptor now; what close() reported (nothing when there was none).
  Errno Close() { return Reset(); }

 private:
  Errno Reset(int fd = -1) {
    Errno err;
    if (fd_ >= 0 && ::close(fd_) != 0) err = Errno::Last();
    fd_ = fd;
    return err;
  }
  int fd_ = -1;
};

/// Writes all of `data` to `fd`, retrying after interruptions and partial writes; the errno of
/// the write that failed.
Errno WriteAll(int fd, std::string_view data);

/// `name` opened relative to `dir` (openat, always close-on-exec), or the errno of the open.
Result<UniqueFd> OpenAt(int dir, const char* name, int flags, mode_t mode = 0);

/// Appends to `out` everything `fd` gives until its end, retrying after interruptions.
/// Returns 0, or the errno of the read that failed.
int ReadAll(int fd, std::string& out);

}  // namespace apputil
