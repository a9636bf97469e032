#include "apputil/compare.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace apputil {

namespace {

constexpr size_t kChunk = 128 * 1024;

// Reads from `fd` at `offset` until `len` bytes are in `out` or the file ends: fewer than `len`
// only at the end. The count read, or -1 on a read error.
ssize_t ReadChunk(int fd, off_t offset, char* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = pread(fd, out + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool SameContent(int a, int b) {
  // Each thread its own buffers: comparisons run on several threads at once.
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[2 * kChunk]);
  char* const in_a = buf.get();
  char* const in_b = buf.get() + kChunk;
  for (off_t offset = 0;;) {
    const ssize_t na = ReadChunk(a, offset, in_a, kChunk);
    if (na < 0) return false;
    const ssize_t nb = ReadChunk(b, offset, in_b, kChunk);
    if (nb != na || std::memcmp(in_a, in_b, static_cast<size_t>(na)) != 0) return false;
    if (static_cast<size_t>(na) < kChunk) return true;  // both ended here
    offset += na;
  }
}

}  // namespace apputil
