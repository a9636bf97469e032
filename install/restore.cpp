#include "install/restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "apputil/command.h"
#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "apputil/place.h"
#include "install/output.h"

namespace install {

using apputil::FileAt;
using apputil::MoveAside;
using apputil::NewFile;
using apputil::OpenedDir;
using apputil::Owner;
using apputil::Placed;
using apputil::PlaceDir;
using apputil::PlaceLink;

namespace {

using apputil::Errno;
using apputil::Error;
using apputil::Result;
using apputil::Status;
using apputil::UniqueFd;

// The archive unpacked for the restore, beside it in the work directory.
std::string Unpacked(const Context& ctx) { return ctx.backup_name + "-unpacked"; }

// Removes `name` in `dir` with everything below it, never following a link.
void RemoveTree(int dir, const std::string& name) {
  if (unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (const Result<apputil::Dir> sub = apputil::Dir::Open(dir, name); sub.Ok()) {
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

// A file made and written for `name` in the directory `dir` (held), not yet in place.
struct Pending {
  UniqueFd dir;
  std::string name, path;
  NewFile file;
};

// Files are put in place this many at a time.
constexpr size_t kBatch = 256;

// What a restore carries down the unpacked tree.
struct Restore {
  mode_t umask = 0;               // the run's
  std::set<std::string> members;  // directories the archive holds (MemberDirs)
  std::vector<Pending> pending;   // files written, waiting for their flush
  Status first;                   // the first failure; the other entries are still put back

  void Failed(const Status& err) {
    if (err && !first) first = err;
  }
};

// Flushes the pending files, one syncfs for each file system they are on, and renames each over
// its target once its file system is flushed: the version marker and the complete status are
// already on disk, so a power cut must find the old file or the whole new one. Flushed together,
// thousands of files cost a few journal commits, not one each.
void PlacePending(Restore& restore) {
  std::map<dev_t, Errno> synced;
  for (Pending& p : restore.pending) {
    struct stat st;
    Errno e = fstat(p.file.Fd(), &st) == 0 ? Errno() : Errno::Last();
    if (!e) {
      auto [it, first] = synced.try_emplace(st.st_dev);
      if (first && syncfs(p.file.Fd()) != 0) it->second = Errno::Last();
      e = it->second;
    }
    const FileAt dst{p.dir.Get(), p.name, p.path};
    restore.Failed(e ? e.At("sync", p.path) : p.file.Place(dst));
  }
  restore.pending.clear();  // what was not placed leaves nothing behind
}

// Writes the unpacked regular file `name` (status `st`) of `from` into a new file for `name` in
// `to`, with the archive's owner and mode, to be put in place by PlacePending.
Status RestoreFile(int from, const std::string& name, const struct stat& st, int to,
                   const std::string& path, Restore& restore) {
  const Result<UniqueFd> in = apputil::OpenAt(from, name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!in.Ok()) return in.error.At("open", path);
  Result<NewFile, Status> file = NewFile::Make({to, name, path}, 0600);
  if (!file.Ok()) return file.error;
  const int out = file.value.Fd();
  if (auto err = CopyKeepingHoles(in.value.Get(), st.st_size, out, path)) return err;
  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  if (fchown(out, st.st_uid, st.st_gid) != 0) return Error::Sys("chown", path, errno);
  if (fchmod(out, st.st_mode & 07777) != 0) return Error::Sys("chmod", path, errno);
  file.value.StartWriteOut();
  UniqueFd dir(fcntl(to, F_DUPFD_CLOEXEC, 3));
  if (!dir.Valid()) return Error::Sys("open", path, errno);
  restore.pending.push_back({std::move(dir), name, path, std::move(file.value)});
  if (restore.pending.size() >= kBatch) PlacePending(restore);
  return std::nullopt;
}

// Puts the unpacked symbolic link `name` (status `st`) of `from` at `name` in `to`, with the
// archive's owner.
Status RestoreLink(int from, const std::string& name, const struct stat& st, int to,
                   const std::string& path) {
  const Result<std::string> text = apputil::ReadLinkAt(from, name.c_str());
  if (!text.Ok()) return text.error.At("readlink", path);
  return PlaceLink({to, name, path}, text.value, Owner{st.st_uid, st.st_gid}).error;
}

void RestoreTree(const apputil::Dir& from, const std::string& rel, int to,
                 const std::string& to_path, Restore& restore);

// Enters (or makes) the directory `name` in `to` and puts the unpacked directory's entries in
// it. A directory the archive holds gets the archive's owner and mode: made with them when
// missing, given them back once its entries are in when found (the update may have made it with
// the package's). One that tar made on the way to a member is only entered, as it is.
Status RestoreDir(const apputil::Dir& from, const std::string& rel, const std::string& name,
                  const struct stat& st, int to, const std::string& path, Restore& restore) {
  const std::string below = rel.empty() ? name : rel + "/" + name;
  const bool member = restore.members.count(below) > 0;
  const mode_t mode = st.st_mode & 07777;
  Result<OpenedDir, Status> dir =
      PlaceDir({to, name, path}, mode, restore.umask, Owner{st.st_uid, st.st_gid});
  if (!dir.Ok()) return dir.error;
  const Result<apputil::Dir> unpacked = apputil::Dir::Open(from.Get(), name);
  if (!unpacked.Ok()) return unpacked.error.At("open", path);
  RestoreTree(unpacked.value, below, dir.value.fd.Get(), path, restore);
  if (dir.value.placed == Placed::kMade || !member) return std::nullopt;
  const int fd = dir.value.fd.Get();
  if (fchown(fd, st.st_uid, st.st_gid) != 0) return Error::Sys("chown", path, errno);
  if (fchmod(fd, mode) != 0) return Error::Sys("chmod", path, errno);
  return std::nullopt;
}

// Puts every unpacked entry of `from` (at `rel` below the unpacked root) in place in `to` (path
// `to_path`), going on past failures.
void RestoreTree(const apputil::Dir& from, const std::string& rel, int to,
                 const std::string& to_path, Restore& restore) {
  std::vector<apputil::DirEntry> entries;
  if (Errno e = from.List(entries)) {
    restore.Failed(e.At("readdir", to_path));
    return;
  }
  for (const apputil::DirEntry& e : entries) {
    const std::string path = apputil::PathJoin(to_path, e.name);
    struct stat st;
    if (fstatat(from.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Status err;
    if (S_ISDIR(st.st_mode)) {
      err = RestoreDir(from, rel, e.name, st, to, path, restore);
    } else if (S_ISLNK(st.st_mode)) {
      err = RestoreLink(from.Get(), e.name, st, to, path);
    } else if (S_ISREG(st.st_mode)) {
      err = RestoreFile(from.Get(), e.name, st, to, path, restore);
    }  // named pipes and device nodes are left out
    restore.Failed(err);
  }
}

// Reads the whole file open at `fd` from its start into `out`.
Errno ReadWhole(int fd, std::string& out) {
  char buf[1 << 16];
  for (off_t off = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno::Last();
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

// The directories the archive open at `archive` holds, from tar's listing written to an unnamed
// file in the work directory `dir` (a listing can be long). Empty when tar cannot list them in
// its escape quoting (not GNU tar): then found directories are only entered.
std::set<std::string> ListMemberDirs(int dir, int archive) {
  const Result<UniqueFd> out = apputil::OpenAt(dir, ".", O_RDWR | O_TMPFILE, 0600);
  if (!out.Ok() || lseek(archive, 0, SEEK_SET) != 0) return {};
  const apputil::Captured run =
      apputil::Capture({"tar", "-tjf", "-", "--quoting-style=escape"}, archive, out.value.Get());
  std::string listing;
  if (!apputil::Failure(run).empty() || ReadWhole(out.value.Get(), listing)) return {};
  return MemberDirs(listing);
}

// Unpacks the archive open at `archive` and puts its entries in place; the reason it failed, or
// "".
std::string Unpack(const Context& ctx, int archive) {
  // Unpacked where nobody else can reach, then put in place entry by entry: tar itself would
  // follow whatever links the application's account has planted since the backup.
  const int dir = ctx.work.Fd();
  const std::string unpacked = Unpacked(ctx);
  RemoveTree(dir, unpacked);
  Restore restore;
  restore.umask = ctx.umask;
  restore.members = ListMemberDirs(dir, archive);
  std::string why;
  if (lseek(archive, 0, SEEK_SET) != 0) {
    why = Error::Sys("seek", ctx.backup_file, errno).Text();
  } else if (mkdirat(dir, unpacked.c_str(), 0700) != 0) {
    why = Error::Sys("mkdir", ctx.work.PathOf(unpacked), errno).Text();
  } else if (const Result<apputil::Dir> from = apputil::Dir::Open(dir, unpacked); !from.Ok()) {
    why = from.error.At("open", ctx.work.PathOf(unpacked)).Text();
  } else {
    why = apputil::Failure(apputil::Capture({"tar", "-jxf", "-"}, archive, -1, from.value.Get()));
    const UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (why.empty()) RestoreTree(from.value, "", root.Get(), "/", restore);
    PlacePending(restore);
    if (restore.first) why = restore.first->Text();
  }
  RemoveTree(dir, unpacked);
  return why;
}

}  // namespace

std::set<std::string> MemberDirs(std::string_view listing) {
  std::set<std::string> dirs;
  while (!listing.empty()) {
    const size_t end = std::min(listing.find('\n'), listing.size());
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    // Only a directory's line ends with a slash: a line feed in a name is shown as \n.
    if (line.size() < 2 || line.back() != '/') continue;
    std::string name;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        name.push_back(line[i]);
        continue;
      }
      const char c = line[++i];
      if (c >= '0' && c <= '7') {  // up to three octal digits
        int v = 0;
        for (size_t n = 0; n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7'; ++n, ++i)
          v = v * 8 + (line[i] - '0');
        --i;
        name.push_back(static_cast<char>(v));
        continue;
      }
      static constexpr std::string_view kFrom = "abfnrtv", kTo = "\a\b\f\n\r\t\v";
      const size_t k = kFrom.find(c);
      name.push_back(k == std::string_view::npos ? c : kTo[k]);
    }
    while (name.starts_with("./") || name.starts_with('/')) name.erase(0, name[0] == '.' ? 2 : 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (!name.empty() && name != ".") dirs.insert(std::move(name));
  }
  return dirs;
}

void restore_config(const Context& ctx) {
  const int dir = ctx.work.Fd();
  Result<UniqueFd> archive =
      apputil::OpenAt(dir, ctx.backup_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (archive.error == Errno(ENOENT)) return;
  const std::string why = archive.Ok() ? Unpack(ctx, archive.value.Get())
                                       : archive.error.At("open", ctx.backup_file).Text();
  if (why.empty()) {
    // Every file was flushed as it was put back; sync() also covers the directories and links,
    // wherever they lie, before the archive they come from goes.
    sync();
    unlinkat(dir, ctx.backup_name.c_str(), 0);
    return;
  }
  // Restored by a later run, the archive would put back configuration from before that run,
  // undoing whatever the administrator changed since: it is set aside for the administrator, and
  // the next run saves the configuration as it is then.
  std::string said = "[Error] restore " + apputil::Shown(ctx.backup_file) + ": " + why;
  const Result<std::string, Status> kept = MoveAside(
      {dir, ctx.backup_name, ctx.backup_file}, apputil::Getnewfile(ctx.backup_name + ".failed"));
  if (kept.Ok()) {
    said += ": kept as " + apputil::Shown(ctx.work.PathOf(kept.value));
  } else {
    unlinkat(dir, ctx.backup_name.c_str(), 0);
    said += ": not kept: " + kept.error->Text();
  }
  Say(said + "\n");
}

void RemoveUnpacked(const Context& ctx) { RemoveTree(ctx.work.Fd(), Unpacked(ctx)); }

}  // namespace install
