#include "apputil/fingerprint.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/stat.h>

#include <cerrno>

#include "apputil/fd.h"

namespace apputil {

namespace {

// Reads up to kHashBlock bytes at `offset` into a zero-filled block; false on a read error.
bool ReadBlock(int fd, off_t offset, unsigned char* block) {
  size_t got = 0;
  while (got < static_cast<size_t>(kHashBlock)) {
    ssize_t n = pread(fd, block + got, static_cast<size_t>(kHashBlock) - got,
                      offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file shrank: the rest of the block stays zero
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> HashFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return HashFd(fd, st.st_size);
}

std::optional<std::string> HashFd(int fd, int64_t size) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  if (size > kHashWhole) {
    const off_t offsets[2] = {0, static_cast<off_t>(size - kHashBlock)};
    for (off_t offset : offsets) {
      unsigned char block[kHashBlock] = {};
      if (!ReadBlock(fd, offset, block)) return std::nullopt;
      MD5Update(&ctx, block, sizeof block);
    }
  } else {
    unsigned char buf[4096];
    for (off_t offset = 0;;) {
      ssize_t n = pread(fd, buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      MD5Update(&ctx, buf, static_cast<size_t>(n));
      offset += n;
    }
  }
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5End(&ctx, hex);
  return std::string(hex, MD5_DIGEST_LENGTH * 2);
}

std::optional<std::string> Gethash(const std::string& path) {
  // O_NONBLOCK keeps a named pipe from holding the caller at open.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  return HashFd(fd.Get());
}

}  // namespace apputil
