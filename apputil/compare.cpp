#include "apputil/compare.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace apputil {

namespace {

constexpr size_t kChunk = 128 * 1024;

// Reads from `fd` at `offset` up to `len` bytes into `out`: the count read, fewer than `len` only
// at the end of the file, or -1 on a read error. A read of a regular file comes back short only
// at its end, so most files take one read: a second that finds the end would double the calls.
ssize_t ReadChunk(int fd, off_t offset, char* out, size_t len) {
  for (;;) {
    const ssize_t n = pread(fd, out, len, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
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
