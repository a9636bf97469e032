#include "install/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "apputil/backlist.h"
#include "apputil/command.h"
#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/listfile.h"
#include "apputil/path.h"
#include "install/restore.h"

namespace install {

namespace {

using apputil::Error;
using apputil::Status;
using apputil::UniqueFd;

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

}  // namespace

std::vector<std::string> ArchiveNames(const std::vector<std::string>& patterns) {
  std::vector<std::string> names;
  for (const std::string& path : apputil::ExpandPatterns(patterns))
    names.push_back(ArchiveName(path));
  return names;
}

Status backup_config(const Context& ctx) {
  const std::string list = ctx.Control("back_list");
  if (!apputil::Exists(list)) return std::nullopt;
  auto back_list = apputil::ReadList(list);
  if (back_list.error) return back_list.error;
  const std::vector<std::string> patterns = apputil::BackListPatterns(back_list.entries);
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

void RemoveLeftovers(const Context& ctx) {
  const int dir = ctx.work.Fd();
  const apputil::Result<apputil::Dir> listed = apputil::Dir::Open(dir, ".");
  std::vector<apputil::DirEntry> entries;
  if (!listed.Ok() || listed.value.List(entries)) return;
  for (const apputil::DirEntry& e : entries) {
    if (apputil::HasStamp(e.name, ctx.backup_name)) unlinkat(dir, e.name.c_str(), 0);
  }
  RemoveUnpacked(ctx);
}

}  // namespace install
