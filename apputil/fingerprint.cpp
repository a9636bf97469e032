#include "apputil/fingerprint.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace apputil {

namespace {

// Reads up to `len` bytes at `offset` into `out`, to the end of the file when `len` is 0;
// false on a read error. A short file leaves the rest of `out` as it was.
bool ReadAt(int fd, off_t offset, char* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fd, out + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file shrank: the rest stays as it was
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadSample(int fd, int64_t size, std::string& out) {
  constexpr size_t kBlock = static_cast<size_t>(kHashBlock);
  if (size > kHashWhole) {
    out.assign(2 * kBlock, '\0');
    // A file small enough is fetched in one read, both blocks at once.
    if (size <= static_cast<int64_t>(16 * kBlock)) {
      char buf[16 * kBlock];
      std::fill(buf, buf + size, '\0');
      if (!ReadAt(fd, 0, buf, static_cast<size_t>(size))) return false;
      std::copy(buf, buf + kBlock, out.begin());
      std::copy(buf + size - kBlock, buf + size, out.begin() + kBlock);
      return true;
    }
    return ReadAt(fd, 0, out.data(), kBlock) &&
           ReadAt(fd, static_cast<off_t>(size - kHashBlock), out.data() + kBlock, kBlock);
  }
  // Whole, to the end of the file, however long it has grown since its size was taken.
  out.clear();
  char buf[4096];
  for (off_t offset = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

}  // namespace apputil
