#include "install/backup.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "apputil/command.h"
#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/listfile.h"
#include "apputil/path.h"
#include "install/output.h"
#include "install/safe_copy.h"

namespace install {

namespace {

using apputil::Error;
using apputil::Status;
using apputil::UniqueFd;

// The archive unpacked for the restore, beside it in the work directory.
std::string Unpacked(const Context& ctx) { return ctx.backup_name + "-unpacked"; }

// The paths a pattern names, or the pattern itself when it names nothing.
void Expand(const std::string& pattern, std::vector<std::string>& out) {
  glob_t g{};
  if (glob(pattern.c_str(), GLOB_NOCHECK, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  } else {
    out.push_back(pattern);
  }
  globfree(&g);
}

// `path` (absolute) as tar is given it. A symbolic link to a directory is replaced by the
// directory it leads to (the configuration lies there, and is restored there), but only when
// root owns every link on the way: another user's link would have root save, and later put back,
// whatever that user points it at.
std::string ArchiveName(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  const apputil::Result<UniqueFd> dir = apputil::OpenDirSafely(AT_FDCWD, path);
  if (!dir.Ok()) return path;
  const apputil::Result<std::string> real =
      apputil::ReadLinkAt(AT_FDCWD, ("/proc/self/fd/" + std::to_string(dir.value.Get())).c_str());
  if (!real.Ok() || real.value.empty() || real.value.front() != '/') return path;
  return real.value;
}

// A file holding `names`, each ended by a NUL byte, read from its start: tar takes them from it
// literally, however many there are. Only root can reach it: it has no name in the work
// directory `dir`, or loses it at once.
Status NameList(int dir, const std::string& dir_path, const std::vector<std::string>& names,
                UniqueFd& fd) {
  fd = UniqueFd(openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (!fd.Valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    const std::string named = "names-" + std::to_string(getpid());
    unlinkat(dir, named.c_str(), 0);
    fd = UniqueFd(
        openat(dir, named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Valid()) unlinkat(dir, named.c_str(), 0);
  }
  if (!fd.Valid()) return Error::Sys("open", dir_path, errno);
  std::string all;
  for (const std::string& name : names) all.append(name).push_back('\0');
  if (apputil::Errno e = apputil::WriteAll(fd.Get(), all)) return e.At("write", dir_path);
  if (lseek(fd.Get(), 0, SEEK_SET) != 0) return Error::Sys("seek", dir_path, errno);
  return std::nullopt;
}

// Creates `name` in `dir` empty, for reading and writing, and readable by root only (the
// configuration may hold secrets), in place of a file of that name left behind.
UniqueFd CreatePrivate(int dir, const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(
        openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Valid() || errno != EEXIST || unlinkat(dir, name.c_str(), 0) != 0) return fd;
  }
  return {};
}

// Removes `name` in `dir` with everything below it, never following a link.
void RemoveTree(int dir, const std::string& name) {
  if (unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (const apputil::Result<apputil::Dir> sub = apputil::Dir::Open(dir, name); sub.Ok()) {
    std::vector<apputil::DirEntry> entries;
    (void)sub.value.List(entries);
    for (const apputil::DirEntry& e : entries) RemoveTree(sub.value.Get(), e.name);
  }
  unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Copies the `size` bytes of `in` into `out` (the new file for `path`), holes left as holes: a
// sparse file of a terabyte costs what its data costs.
Status CopyKeepingHoles(int in, off_t size, int out, const std::string& path) {
  std::vector<char> buf(1 << 17);
  for (off_t off = 0; off < size;) {
    off_t data = lseek(in, off, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole is left
    off_t end = data < 0 ? size : lseek(in, data, SEEK_HOLE);
    if (data < 0) data = off;  // holes cannot be found here: everything is copied
    if (end < 0 || end > size) end = size;
    while (data < end) {
      const size_t want = static_cast<size_t>(std::min<off_t>(end - data, buf.size()));
      const ssize_t n = pread(in, buf.data(), want, data);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::Sys("read", path, errno);
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w =
            pwrite(out, buf.data() + done, static_cast<size_t>(n - done), data + done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Error::Sys("write", path, errno);
        done += w;
      }
      data += n;
    }
    off = std::max(end, off + 1);
  }
  if (ftruncate(out, size) != 0) return Error::Sys("write", path, errno);
  return std::nullopt;
}

// Puts the unpacked regular file `name` (status `st`) of `from` at `name` in `to`.
Status PlaceFile(int from, const std::string& name, const struct stat& st, int to,
                 const std::string& path) {
  UniqueFd in(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.Valid()) return Error::Sys("open", path, errno);
  // Not flushed one by one: the whole system is, before the archive goes, and until then the
  // next run restores again.
  return install::PlaceFile(
      {to, name, path},
      [&](int out) -> Status {
        if (auto err = CopyKeepingHoles(in.Get(), st.st_size, out, path)) return err;
        // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
        if (fchown(out, st.st_uid, st.st_gid) != 0) return Error::Sys("chown", path, errno);
        if (fchmod(out, st.st_mode & 07777) != 0) return Error::Sys("chmod", path, errno);
        return std::nullopt;
      },
      /*flush=*/false);
}

// Puts the unpacked symbolic link `name` (status `st`) of `from` at `name` in `to`: a new link
// under the companion name, given its owner through its own descriptor (whoever can write `to`
// may swap the name meanwhile), renamed over whatever is there.
Status PlaceLink(int from, const std::string& name, const struct stat& st, int to,
                 const std::string& path) {
  const apputil::Result<std::string> link_text = apputil::ReadLinkAt(from, name.c_str());
  if (!link_text.Ok()) return link_text.error.At("readlink", path);
  const std::string& text = link_text.value;
  const std::string tmp = apputil::Getnewfile(name);
  unlinkat(to, tmp.c_str(), 0);
  if (symlinkat(text.c_str(), to, tmp.c_str()) != 0) return Error::Sys("symlink", path, errno);
  UniqueFd link(openat(to, tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat made;
  int e = 0;
  if (!link.Valid() || fstat(link.Get(), &made) != 0) {
    e = errno;
  } else if (!S_ISLNK(made.st_mode) || made.st_uid != geteuid()) {
    e = EEXIST;  // not the link just made
  } else if (fchownat(link.Get(), "", st.st_uid, st.st_gid, AT_EMPTY_PATH) != 0) {
    e = errno;
  } else if (renameat(to, tmp.c_str(), to, name.c_str()) != 0) {
    e = errno;
  }
  if (e == 0) return std::nullopt;
  unlinkat(to, tmp.c_str(), 0);
  return Error::Sys("symlink", path, e);
}

void PlaceTree(const apputil::Dir& from, int to, const std::string& to_path, Status& first);

// Enters (or makes) the directory `name` in `to` and puts the unpacked directory's entries in
// it. One that is missing is made with the archive's mode and owner once it holds them.
Status PlaceDir(const apputil::Dir& from, const std::string& name, const struct stat& st, int to,
                const std::string& path, Status& first) {
  bool made = false;
  apputil::Result<UniqueFd> opened = apputil::OpenDirSafely(to, name);
  if (opened.error == apputil::Errno(ENOENT)) {
    made = mkdirat(to, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return Error::Sys("mkdir", path, errno);
    opened = apputil::OpenAt(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }
  if (!opened.Ok()) return opened.error.At("open", path);
  const UniqueFd sub = std::move(opened.value);
  const apputil::Result<apputil::Dir> unpacked = apputil::Dir::Open(from.Get(), name);
  if (!unpacked.Ok()) return unpacked.error.At("open", path);
  PlaceTree(unpacked.value, sub.Get(), path, first);
  if (made && fchown(sub.Get(), st.st_uid, st.st_gid) != 0) return Error::Sys("chown", path, errno);
  if (made && fchmod(sub.Get(), st.st_mode & 07777) != 0) return Error::Sys("chmod", path, errno);
  return std::nullopt;
}

// Puts every unpacked entry of `from` in place in `to` (path `to_path`), going on past
// failures; the first one is kept in `first`.
void PlaceTree(const apputil::Dir& from, int to, const std::string& to_path, Status& first) {
  std::vector<apputil::DirEntry> entries;
  if (apputil::Errno e = from.List(entries)) {
    if (!first) first = e.At("readdir", to_path);
    return;
  }
  for (const apputil::DirEntry& e : entries) {
    const std::string path = apputil::PathJoin(to_path, e.name);
    struct stat st;
    if (fstatat(from.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Status err;
    if (S_ISDIR(st.st_mode)) {
      err = PlaceDir(from, e.name, st, to, path, first);
    } else if (S_ISLNK(st.st_mode)) {
      err = PlaceLink(from.Get(), e.name, st, to, path);
    } else if (S_ISREG(st.st_mode)) {
      err = PlaceFile(from.Get(), e.name, st, to, path);
    }  // named pipes and device nodes are left out
    if (err && !first) first = err;
  }
}

}  // namespace

std::vector<std::string> BackupPatterns(const std::vector<std::string>& lines) {
  std::vector<std::string> patterns;
  for (const std::string& entry : lines) {
    if (apputil::SplitBlanks(entry, " \t\n\v\f\r").empty()) continue;  // white space only
    // An entry may name several paths, and patterns, as a shell would read them.
    for (const std::string& word : apputil::SplitBlanks(entry)) {
      // A path cut short at a NUL byte would name another path.
      if (word.find('\0') == std::string::npos)
        patterns.push_back(word[0] == '/' ? word : "/" + word);
    }
  }
  return patterns;
}

std::vector<std::string> ArchiveNames(const std::vector<std::string>& patterns) {
  std::vector<std::string> paths;
  for (const std::string& pattern : patterns) Expand(pattern, paths);
  std::vector<std::string> names;
  for (const std::string& path : paths) names.push_back(ArchiveName(path));
  return names;
}

Status backup_config(const Context& ctx) {
  const std::string list = ctx.Control("back_list");
  if (!apputil::Exists(list)) return std::nullopt;
  auto back_list = apputil::ReadList(list);
  if (back_list.error) return back_list.error;
  const std::vector<std::string> patterns = BackupPatterns(back_list.entries);
  if (patterns.empty()) return std::nullopt;
  const std::vector<std::string> names = ArchiveNames(patterns);

  // An archive left by a run that did not finish holds the configuration from before that run's
  // update, which may since have been overwritten by the package: it is kept, not replaced.
  const int dir = ctx.work.Fd();
  struct stat st;
  if (fstatat(dir, ctx.backup_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
  // The archive appears whole or not at all. tar also fails for a listed path that does not
  // exist yet, so its status says little: the archive is read back instead. Without a whole
  // archive the update would overwrite the configuration for good, so the run stops here.
  const std::string part = apputil::Getnewfile(ctx.backup_name);
  const std::string part_path = ctx.work.PathOf(part);
  // GNU tar takes the names from a list, literally and however many, and keeps the holes of
  // sparse files; others (BusyBox's, on small devices) take them only as arguments, after "--".
  const bool gnu = apputil::Capture({"tar", "--version"}).out.find("GNU tar") != std::string::npos;
  UniqueFd input;
  if (gnu) {
    if (auto err = NameList(dir, ctx.work.Path(), names, input)) return err;
  }
  UniqueFd fd = CreatePrivate(dir, part);
  if (!fd.Valid()) return Error::Sys("open", part_path, errno);
  std::vector<std::string> tar = {"tar", "-jcf", "-", "-C", "/"};
  if (gnu) {
    tar.insert(tar.end(), {"--sparse", "--null", "--verbatim-files-from", "-T", "-"});
  } else {
    tar.push_back("--");
    tar.insert(tar.end(), names.begin(), names.end());
  }
  apputil::Capture(tar, input.Get(), fd.Get());
  Status err;
  if (lseek(fd.Get(), 0, SEEK_SET) != 0) {
    err = Error::Sys("seek", part_path, errno);
  } else if (apputil::Capture({"tar", "-tjf", "-"}, fd.Get()).status != 0) {
    err = Error{"backup", ctx.backup_file, "the archive cannot be read back"};
  } else if (fsync(fd.Get()) != 0) {
    err = Error::Sys("sync", part_path, errno);
  } else if (renameat(dir, part.c_str(), dir, ctx.backup_name.c_str()) != 0) {
    err = Error::Sys("rename", part_path, errno);
  }
  if (err) unlinkat(dir, part.c_str(), 0);
  return err;
}

void restore_config(const Context& ctx) {
  const int dir = ctx.work.Fd();
  UniqueFd archive(
      openat(dir, ctx.backup_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!archive.Valid() && errno == ENOENT) return;
  // Unpacked where nobody else can reach, then put in place entry by entry: tar itself would
  // follow whatever links the application's account has planted since the backup.
  const std::string unpacked = Unpacked(ctx);
  std::string why;
  RemoveTree(dir, unpacked);
  if (!archive.Valid()) {
    why = Error::Sys("open", ctx.backup_file, errno).Text();
  } else if (mkdirat(dir, unpacked.c_str(), 0700) != 0) {
    why = Error::Sys("mkdir", ctx.work.PathOf(unpacked), errno).Text();
  } else if (const apputil::Result<apputil::Dir> from = apputil::Dir::Open(dir, unpacked);
             !from.Ok()) {
    why = from.error.At("open", ctx.work.PathOf(unpacked)).Text();
  } else {
    why = apputil::Failure(
        apputil::Capture({"tar", "-jxf", "-"}, archive.Get(), -1, from.value.Get()));
    const UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Status first;
    if (why.empty()) PlaceTree(from.value, root.Get(), "/", first);
    if (first) why = first->Text();
  }
  RemoveTree(dir, unpacked);
  // A restore cut short keeps the archive: the next run restores it instead of saving the
  // damaged configuration.
  if (!why.empty()) {
    Say("[Error] restore " + apputil::Shown(ctx.backup_file) + ": " + why + "\n");
    return;
  }
  sync();
  unlinkat(dir, ctx.backup_name.c_str(), 0);
}

void RemoveLeftovers(const Context& ctx) {
  const int dir = ctx.work.Fd();
  const apputil::Result<apputil::Dir> listed = apputil::Dir::Open(dir, ".");
  std::vector<apputil::DirEntry> entries;
  if (!listed.Ok() || listed.value.List(entries)) return;
  for (const apputil::DirEntry& e : entries) {
    if (apputil::HasStamp(e.name, ctx.backup_name)) unlinkat(dir, e.name.c_str(), 0);
  }
  RemoveTree(dir, Unpacked(ctx));
}

}  // namespace install
