#include "apputil/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace apputil {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

UniqueFd Walk(int at, std::string_view path, bool create, int& links);

// The directory `name` below `dir`, following a symbolic link there only when root owns it.
UniqueFd Step(int dir, const std::string& name, bool create, int& links) {
  for (int tries = 0; tries < 3; ++tries) {
    UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Valid()) return fd;
    const int err = errno;
    if (err == ENOENT && create) {
      if (mkdirat(dir, name.c_str(), 0755) == 0 || errno == EEXIST) continue;
      return {};
    }
    if (err != ELOOP && err != ENOTDIR) return {};
    // The link is looked at through its own descriptor, so its owner and its text are those of
    // one and the same link.
    UniqueFd link(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!link.Valid() || fstat(link.Get(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) continue;  // replaced since: look again
      errno = ENOTDIR;
      return {};
    }
    if (st.st_uid != 0 || ++links > kMaxLinks) {
      errno = ELOOP;
      return {};
    }
    std::string text;
    if (int e = ReadLinkAt(link.Get(), "", text)) {
      errno = e;
      return {};
    }
    return Walk(dir, text, create, links);
  }
  errno = ELOOP;
  return {};
}

UniqueFd Walk(int at, std::string_view path, bool create, int& links) {
  UniqueFd cur;
  if (!path.empty() && path.front() == '/') {
    cur = UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    cur = UniqueFd(openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!cur.Valid()) return {};
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string name(path.substr(pos, end - pos));
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    UniqueFd next =
        name == ".."
            ? UniqueFd(openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
            : Step(cur.Get(), name, create, links);
    if (!next.Valid()) return {};
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

Dir Dir::Open(int at, const std::string& path, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  Dir dir(UniqueFd(openat(at, path.c_str(), flags)));
  if (!dir.Valid()) dir.error_ = errno;
  return dir;
}

int Dir::List(std::vector<DirEntry>& out) const {
  const int fd = fd_.Get();
  // getdents64 reads the descriptor's own position: a duplicate would share it, so the listing
  // starts from the beginning whatever was read before.
  if (lseek(fd, 0, SEEK_SET) < 0) return errno;
  constexpr size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    const ssize_t n = getdents64(fd, buf.get(), kBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.get() + off);
      off += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      out.push_back({std::string(name), type == DT_DIR   ? Kind::kDir
                                        : type == DT_LNK ? Kind::kLink
                                                         : Kind::kOther});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return 0;
}

int ReadLinkAt(int dir, const char* name, std::string& text) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      text.assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

UniqueFd OpenDirSafely(int at, std::string_view path, bool create) {
  int links = 0;
  return Walk(at, path, create, links);
}

mode_t Umask() {
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

}  // namespace apputil
