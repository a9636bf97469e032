/*
 * Opens and lists directories through descriptors, and resolves paths one name at a time so that
 * OpenDirSafely follows a symbolic link only if root owns it. Walk splits a path and moves an open
 * descriptor from name to name; Step opens a single name and, at a link, passes the link's text
 * back to Walk. Each lookup starts from a directory already open, so renaming a parent meanwhile
 * does not redirect the walk. Dir::Open leaves resolution to the kernel instead.
 */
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

using Opened = Result<UniqueFd>;

// Declared ahead because Step and Walk call each other. `links` is one counter shared by the whole
// resolution, which bounds that recursion even when links form a cycle.
Opened Walk(int at, std::string_view path, bool create, int& links);

Opened Refused(int code) { return {{}, Errno(code)}; }

// The directory `name` below `dir`, following a symbolic link there only when root owns it.
Opened Step(int dir, const std::string& name, bool create, int& links) {
  // A further pass opens what mkdirat just made, or what another process made first (EEXIST).
  // Three passes bound the work on a name that keeps changing.
  for (int tries = 0; tries < 3; ++tries) {
    Opened sub = OpenAt(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub.Ok()) return sub;
    const int err = sub.error.Code();
    if (err == ENOENT && create) {
      if (mkdirat(dir, name.c_str(), 0755) == 0 || errno == EEXIST) continue;
      return Refused(errno);
    }
    // A link may be reported as either error and a plain file as ENOTDIR, so both need a closer
    // look.
    if (err != ELOOP && err != ENOTDIR) return sub;
    // The link is looked at through its own descriptor, so its owner and its text are those of
    // one and the same link.
    Opened link = OpenAt(dir, name.c_str(), O_PATH | O_NOFOLLOW);
    if (!link.Ok()) return link;
    struct stat st;
    if (fstat(link.value.Get(), &st) != 0) return Refused(errno);
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) continue;  // replaced since: look again
      return Refused(ENOTDIR);
    }
    if (st.st_uid != 0 || ++links > kMaxLinks) return Refused(ELOOP);
    // The empty name makes readlinkat read the link that the descriptor itself refers to.
    Result<std::string> text = ReadLinkAt(link.value.Get(), "");
    if (!text.Ok()) return {{}, text.error};
    // Relative text starts at the directory holding the link, absolute text at "/". `create`
    // carries over, so missing directories in the target are made too.
    return Walk(dir, text.value, create, links);
  }
  return Refused(ELOOP);
}

Opened Walk(int at, std::string_view path, bool create, int& links) {
  const bool absolute = !path.empty() && path.front() == '/';
  // Opening "." gives the walk a descriptor of its own, and makes an empty path mean `at` itself.
  Opened cur = OpenAt(absolute ? AT_FDCWD : at, absolute ? "/" : ".", O_RDONLY | O_DIRECTORY);
  if (!cur.Ok()) return cur;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string name(path.substr(pos, end - pos));
    // "/a//b/" yields "", "a", "" and "b", then stops at position 6; the empty names are skipped.
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    // After a link, ".." is the parent of the directory it led to, not the preceding name in the
    // text.
    Opened next = name == ".." ? OpenAt(cur.value.Get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)
                               : Step(cur.value.Get(), name, create, links);
    if (!next.Ok()) return next;
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

Result<Dir> Dir::Open(int at, const std::string& path, bool follow) {
  Result<UniqueFd> fd =
      OpenAt(at, path.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
  return {Dir(std::move(fd.value)), fd.error};
}

// Entries are appended and the whole of `out` is then sorted, including what it held before. On an
// error, the entries read so far stay in it, unsorted.
Errno Dir::List(std::vector<DirEntry>& out) const {
  const int fd = fd_.Get();
  // getdents64 reads the descriptor's own position: a duplicate would share it, so the listing
  // starts from the beginning whatever was read before.
  if (lseek(fd, 0, SEEK_SET) < 0) return Errno::Last();
  constexpr size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    const ssize_t n = getdents64(fd, buf.get(), kBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno::Last();
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.get() + off);
      // Advanced before any `continue`, or a skipped entry would be read forever.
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
  return {};
}

Result<std::string> ReadLinkAt(int dir, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return {{}, Errno::Last()};
    // readlinkat cuts long text silently, so a completely filled buffer may be incomplete: a text
    // of exactly 256 bytes is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return {std::move(buf), {}};
    }
    buf.resize(buf.size() * 2);
  }
}

Result<UniqueFd> OpenDirSafely(int at, std::string_view path, bool create) {
  int links = 0;
  return Walk(at, path, create, links);
}

mode_t Umask() {
  // The mask can be read only by setting it, so this is done once; later calls return that first
  // value even if the mask has changed.
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

}  // namespace apputil
