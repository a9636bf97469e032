#include "apputil/place.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "apputil/dir.h"
#include "apputil/fs.h"
#include "apputil/path.h"

namespace apputil {

namespace {

// The whole path of `name`, a name beside `dst`.
std::string Beside(const FileAt& dst, const std::string& name) {
  return apputil::PathJoin(apputil::PathDir(dst.path), name);
}

// Links the unnamed file `fd` into `dir` as `name`, replacing whatever another process may have
// left at that name.
Errno LinkUnnamed(int fd, int dir, const std::string& name) {
  for (int tries = 0; tries < 3; ++tries) {
    int rc = linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno == ENOENT) {
      // Linking by descriptor needs CAP_DAC_READ_SEARCH; /proc does it without.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      rc = linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (rc == 0) return {};
    if (errno != EEXIST || unlinkat(dir, name.c_str(), 0) != 0) return Errno::Last();
  }
  return Errno(EEXIST);
}

// Creates `name` in `dir` for writing: never through a link, never waiting on a pipe, and never
// a file someone else already opened.
Result<UniqueFd> CreateNamed(int dir, const std::string& name, mode_t mode, int access) {
  for (int tries = 0; tries < 3; ++tries) {
    Result<UniqueFd> fd = apputil::OpenAt(
        dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd.error != Errno(EEXIST)) return fd;
    if (unlinkat(dir, name.c_str(), 0) != 0) return {{}, Errno::Last()};
  }
  return {{}, Errno(EEXIST)};
}

// Renames `from` to `to` in `dir` unless something is at `to`: EEXIST then.
Errno RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return Errno::Last();
  // A file system that cannot refuse to replace: looked at first.
  struct stat st;
  if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Errno(EEXIST);
  if (renameat(dir, from.c_str(), dir, to.c_str()) != 0) return Errno::Last();
  return {};
}

// 64 bits of FNV-1a over `text`, as 16 hexadecimal digits.
std::string Hash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  static const char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 15];
  return out;
}

}  // namespace

std::string RandomLetters() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8] = {};
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    if (n < 0 && errno != EINTR) break;  // what was not filled stays zero: still a name
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

std::string CompanionName(std::string_view name, std::string_view stamp) {
  std::string out(name);
  if (name.size() + 1 + stamp.size() > NAME_MAX) {
    // "~" and the hash of the whole name take 17 bytes of what the name gives up.
    out.resize(NAME_MAX - 1 - stamp.size() - 17);
    out += "~" + Hash(name);
  }
  out += "-";
  out += stamp;
  return out;
}

Companion::Companion(const FileAt& dst)
    : name(CompanionName(dst.name, apputil::Stamp())), path(Beside(dst, name)) {}

NewFile::NewFile(NewFile&& o) noexcept
    : fd_(std::move(o.fd_)), dir_(o.dir_), named_(std::exchange(o.named_, {})) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    Drop();
    fd_ = std::move(o.fd_);
    dir_ = o.dir_;
    named_ = std::exchange(o.named_, {});
  }
  return *this;
}

NewFile::~NewFile() { Drop(); }

void NewFile::Drop() {
  fd_.Close();
  if (!named_.empty()) unlinkat(dir_, named_.c_str(), 0);
  named_.clear();
}

Result<NewFile, Status> NewFile::Make(const FileAt& dst, mode_t mode, bool named_ok,
                                      bool readable) {
  const int access = readable ? O_RDWR : O_WRONLY;
  Result<NewFile, Status> made;
  NewFile& file = made.value;
  file.dir_ = dst.dir;
  // Unnamed until it is whole and flushed: a run cut short leaves nothing behind, and nobody can
  // open or replace it while it is written.
  Result<UniqueFd> fd = apputil::OpenAt(dst.dir, ".", O_TMPFILE | access, mode);
  const int code = fd.error.Code();
  if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL) {
    if (!named_ok) return made;
    const Companion tmp(dst);
    fd = CreateNamed(dst.dir, tmp.name, mode, access);
    if (!fd.Ok()) {
      made.error = fd.error.At("open", tmp.path);
      return made;
    }
    file.named_ = tmp.name;
  } else if (!fd.Ok()) {
    made.error = fd.error.At("open", Companion(dst).path);
    return made;
  }
  file.fd_ = std::move(fd.value);
  return made;
}

void NewFile::StartWriteOut() const {
  (void)sync_file_range(fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Errno NewFile::Flush() const { return fsync(fd_.Get()) == 0 ? Errno() : Errno::Last(); }

Status NewFile::Link(const FileAt& dst) {
  if (!named_.empty()) return std::nullopt;
  const std::string name = Companion(dst).name;
  if (Errno e = LinkUnnamed(fd_.Get(), dst.dir, name)) return e.At("link", Beside(dst, name));
  named_ = name;
  return std::nullopt;
}

Status NewFile::Rename(const FileAt& dst) {
  fd_.Close();
  if (renameat(dst.dir, named_.c_str(), dst.dir, dst.name.c_str()) != 0)
    return Errno::Last().At("rename", Beside(dst, named_));  // the name goes with the file
  named_.clear();
  return std::nullopt;
}

Status NewFile::Place(const FileAt& dst) {
  if (auto err = Link(dst)) return err;
  return Rename(dst);
}

Status PlaceFile(const FileAt& dst, const std::function<Status(int fd)>& fill, bool flush) {
  Result<NewFile, Status> file = NewFile::Make(dst, 0600);
  if (!file.Ok()) return file.error;
  if (auto err = fill(file.value.Fd())) return err;
  if (flush) {
    if (Errno e = file.value.Flush()) return e.At("sync", Companion(dst).path);
  }
  return file.value.Place(dst);
}

Status PlaceContent(const FileAt& dst, std::string_view content, mode_t mode) {
  Result<NewFile, Status> file = NewFile::Make(dst, mode);
  if (!file.Ok()) return file.error;
  if (Errno e = WriteAll(file.value.Fd(), content)) return e.At("write", Companion(dst).path);
  if (Errno e = file.value.Flush()) return e.At("sync", Companion(dst).path);
  return file.value.Place(dst);
}

Result<Placed, Status> PlaceLink(const FileAt& dst, const std::string& text,
                                 const std::optional<Owner>& owner) {
  const char* name = dst.name.c_str();
  struct stat st;
  bool empty = fstatat(dst.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0;
  if (!empty && S_ISLNK(st.st_mode) &&
      (!owner || (st.st_uid == owner->uid && st.st_gid == owner->gid))) {
    const Result<std::string> old = apputil::ReadLinkAt(dst.dir, name);
    if (old.Ok() && old.value == text) return {Placed::kKept, std::nullopt};
  }
  if (!empty && S_ISDIR(st.st_mode)) {
    if (unlinkat(dst.dir, name, AT_REMOVEDIR) != 0) {
      return {{}, Errno::Last().At("symlink", dst.path)};
    }
    empty = true;
  }
  // Where nothing is, and no owner is to be given, the link is made at its name at once.
  if (empty && !owner) {
    if (symlinkat(text.c_str(), dst.dir, name) == 0) return {Placed::kMade, std::nullopt};
    if (errno != EEXIST) return {{}, Errno::Last().At("symlink", dst.path)};
  }
  const std::string tmp = Companion(dst).name;
  unlinkat(dst.dir, tmp.c_str(), 0);
  if (symlinkat(text.c_str(), dst.dir, tmp.c_str()) != 0)
    return {{}, Errno::Last().At("symlink", dst.path)};
  Errno e;
  if (owner) {
    Result<UniqueFd> link = apputil::OpenAt(dst.dir, tmp.c_str(), O_PATH | O_NOFOLLOW);
    struct stat made;
    if (!link.Ok()) {
      e = link.error;
    } else if (fstat(link.value.Get(), &made) != 0) {
      e = Errno::Last();
    } else if (!S_ISLNK(made.st_mode) || made.st_uid != geteuid()) {
      e = Errno(EEXIST);  // not the link just made
    } else if (fchownat(link.value.Get(), "", owner->uid, owner->gid, AT_EMPTY_PATH) != 0) {
      e = Errno::Last();
    }
  }
  if (!e && renameat(dst.dir, tmp.c_str(), dst.dir, name) != 0) e = Errno::Last();
  if (!e) return {Placed::kMade, std::nullopt};
  unlinkat(dst.dir, tmp.c_str(), 0);
  return {{}, e.At("symlink", dst.path)};
}

Result<OpenedDir, Status> PlaceDir(const FileAt& dst, mode_t mode, mode_t umask,
                                   const std::optional<Owner>& owner) {
  const char* name = dst.name.c_str();
  for (int tries = 0; tries < 3; ++tries) {
    Result<UniqueFd> open = apputil::OpenDirSafely(dst.dir, dst.name);
    if (open.Ok()) return {{std::move(open.value), Placed::kKept}, std::nullopt};
    if (open.error != Errno(ENOENT)) return {{}, open.error.At("open", dst.path)};

    // In a set-group-ID directory the kernel gives a new directory that bit whatever its mode
    // asks; mkdir leaves out set-user-ID and set-group-ID, and the umask takes its bits.
    struct stat parent;
    const bool inherits = fstat(dst.dir, &parent) != 0 || (parent.st_mode & S_ISGID);
    if (!owner && !inherits && !(mode & (S_ISUID | S_ISGID)) && !(mode & umask)) {
      if (mkdirat(dst.dir, name, mode) != 0) {
        if (errno == EEXIST) continue;  // made by someone else meanwhile: looked at again
        return {{}, Errno::Last().At("mkdir", dst.path)};
      }
      Result<UniqueFd> made = apputil::OpenAt(dst.dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!made.Ok()) return {{}, made.error.At("open", dst.path)};
      return {{std::move(made.value), Placed::kMade}, std::nullopt};
    }
    // The bits and the owner are set by descriptor, under the companion name; the directory takes
    // its own once it has exactly them: a run cut short in between must not leave it with others,
    // as a later run keeps an existing directory as it is. A (then empty) directory of that name
    // left by such a run within the same second is made anew; whatever else is at the companion
    // name is never changed.
    const Companion tmp(dst);
    if (mkdirat(dst.dir, tmp.name.c_str(), 0700) != 0 &&
        (errno != EEXIST || unlinkat(dst.dir, tmp.name.c_str(), AT_REMOVEDIR) != 0 ||
         mkdirat(dst.dir, tmp.name.c_str(), 0700) != 0))
      return {{}, Errno::Last().At("mkdir", tmp.path)};
    Result<UniqueFd> made =
        apputil::OpenAt(dst.dir, tmp.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    Errno e = made.error;
    if (!e && owner && fchown(made.value.Get(), owner->uid, owner->gid) != 0) e = Errno::Last();
    if (!e && fchmod(made.value.Get(), mode) != 0) e = Errno::Last();
    if (!e) e = RenameNoReplace(dst.dir, tmp.name, dst.name);
    if (!e) return {{std::move(made.value), Placed::kMade}, std::nullopt};
    unlinkat(dst.dir, tmp.name.c_str(), AT_REMOVEDIR);
    if (e != Errno(EEXIST)) return {{}, e.At("mkdir", dst.path)};
  }
  return {{}, Errno(ELOOP).At("open", dst.path)};
}

Result<std::string, Status> MoveAside(const FileAt& what, const std::string& to) {
  std::string name = to;
  // Names taken in advance can only be guessed at: a few hundred tries find a free one.
  for (int tries = 0; tries < 256; ++tries) {
    const Errno e = RenameNoReplace(what.dir, what.name, name);
    if (!e) return {name, std::nullopt};
    if (e != Errno(EEXIST) && e != Errno(ENOTEMPTY)) return {{}, e.At("rename", what.path)};
    name = to + "-" + RandomLetters();
  }
  return {{}, Errno(EEXIST).At("rename", what.path)};
}

}  // namespace apputil
