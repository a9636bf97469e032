#include "install/restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "apputil/command.h"
#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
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

// Removes `name` in `dir` with everything below it, never following a link.
void RemoveTree(int dir, const std::string& name) {
  if (unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (const apputil::Dir sub = apputil::Dir::Open(dir, name); sub.Valid()) {
    std::vector<apputil::DirEntry> entries;
    (void)sub.List(entries);
    for (const apputil::DirEntry& e : entries) RemoveTree(sub.Get(), e.name);
  }
  unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Runs `argv` with `dir` as its working directory; the installer's own is back afterwards.
apputil::Captured RunIn(int dir, const std::vector<std::string>& argv, int input) {
  apputil::Captured run;
  UniqueFd here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here.Valid() || fchdir(dir) != 0) {
    run.error = errno;
    return run;
  }
  run = apputil::Capture(argv, input);
  (void)fchdir(here.Get());
  return run;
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

// Where a directory of the archive lies below the unpacked root, as the listing names it.
std::string Below(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// What a restore carries down the unpacked tree.
struct Restore {
  std::set<std::string> members;  // directories the archive holds (MemberDirs)
  Status first;                   // the first failure; the other entries are still put back
};

// Puts the unpacked regular file `name` (status `st`) of `from` at `name` in `to`, flushed before
// it is renamed over the target: the version marker and the complete status are already on disk,
// so a power cut must find the old file or the whole new one.
Status PlaceFile(int from, const std::string& name, const struct stat& st, int to,
                 const std::string& path) {
  UniqueFd in(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.Valid()) return Error::Sys("open", path, errno);
  return PlaceNew({to, name, path}, [&](int out) -> Status {
    if (auto err = CopyKeepingHoles(in.Get(), st.st_size, out, path)) return err;
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (fchown(out, st.st_uid, st.st_gid) != 0) return Error::Sys("chown", path, errno);
    if (fchmod(out, st.st_mode & 07777) != 0) return Error::Sys("chmod", path, errno);
    return std::nullopt;
  });
}

// Puts the unpacked symbolic link `name` (status `st`) of `from` at `name` in `to`: a new link
// under the companion name, given its owner through its own descriptor (whoever can write `to`
// may swap the name meanwhile), renamed over whatever is there.
Status PlaceLink(int from, const std::string& name, const struct stat& st, int to,
                 const std::string& path) {
  std::string text;
  if (int e = apputil::ReadLinkAt(from, name.c_str(), text)) return Error::Sys("readlink", path, e);
  const std::string tmp = CompanionName(name);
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

void PlaceTree(const apputil::Dir& from, const std::string& rel, int to, const std::string& to_path,
               Restore& restore);

// Enters (or makes) the directory `name` in `to` and puts the unpacked directory's entries in
// it. Once they are in, a directory the archive holds gets the archive's owner and mode, whether
// it was made now or found (the update may have given it the package's); one that tar made on
// the way to a member is only entered, as it is.
Status PlaceDir(const apputil::Dir& from, const std::string& rel, const std::string& name,
                const struct stat& st, int to, const std::string& path, Restore& restore) {
  bool made = false;
  UniqueFd sub = apputil::OpenDirSafely(to, name);
  if (!sub.Valid() && errno == ENOENT) {
    made = mkdirat(to, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return Error::Sys("mkdir", path, errno);
    sub = UniqueFd(openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!sub.Valid()) return Error::Sys("open", path, errno);
  const apputil::Dir unpacked = apputil::Dir::Open(from.Get(), name);
  if (!unpacked.Valid()) return Error::Sys("open", path, unpacked.Error());
  const std::string below = Below(rel, name);
  PlaceTree(unpacked, below, sub.Get(), path, restore);
  if (!made && !restore.members.count(below)) return std::nullopt;
  if (fchown(sub.Get(), st.st_uid, st.st_gid) != 0) return Error::Sys("chown", path, errno);
  if (fchmod(sub.Get(), st.st_mode & 07777) != 0) return Error::Sys("chmod", path, errno);
  return std::nullopt;
}

// Puts every unpacked entry of `from` (at `rel` below the unpacked root) in place in `to` (path
// `to_path`), going on past failures.
void PlaceTree(const apputil::Dir& from, const std::string& rel, int to, const std::string& to_path,
               Restore& restore) {
  std::vector<apputil::DirEntry> entries;
  if (int e = from.List(entries)) {
    if (!restore.first) restore.first = Error::Sys("readdir", to_path, e);
    return;
  }
  for (const apputil::DirEntry& e : entries) {
    const std::string path = apputil::PathJoin(to_path, e.name);
    struct stat st;
    if (fstatat(from.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Status err;
    if (S_ISDIR(st.st_mode)) {
      err = PlaceDir(from, rel, e.name, st, to, path, restore);
    } else if (S_ISLNK(st.st_mode)) {
      err = PlaceLink(from.Get(), e.name, st, to, path);
    } else if (S_ISREG(st.st_mode)) {
      err = PlaceFile(from.Get(), e.name, st, to, path);
    }  // named pipes and device nodes are left out
    if (err && !restore.first) restore.first = err;
  }
}

// Reads the whole file open at `fd` from its start into `out`; 0 or the errno.
int ReadWhole(int fd, std::string& out) {
  char buf[1 << 16];
  for (off_t off = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

// The directories the archive open at `archive` holds, from tar's listing written to an unnamed
// file in the work directory `dir` (a listing can be long). Empty when tar cannot list them in
// its escape quoting (not GNU tar): then found directories are only entered.
std::set<std::string> ListMemberDirs(int dir, int archive) {
  UniqueFd out(openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (!out.Valid() || lseek(archive, 0, SEEK_SET) != 0) return {};
  const apputil::Captured run =
      apputil::Capture({"tar", "-tjf", "-", "--quoting-style=escape"}, archive, out.Get());
  std::string listing;
  if (!apputil::Failure(run).empty() || ReadWhole(out.Get(), listing) != 0) return {};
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
  restore.members = ListMemberDirs(dir, archive);
  std::string why;
  if (lseek(archive, 0, SEEK_SET) != 0) {
    why = Error::Sys("seek", ctx.backup_file, errno).Text();
  } else if (mkdirat(dir, unpacked.c_str(), 0700) != 0) {
    why = Error::Sys("mkdir", ctx.work.PathOf(unpacked), errno).Text();
  } else if (const apputil::Dir from = apputil::Dir::Open(dir, unpacked); !from.Valid()) {
    why = Error::Sys("open", ctx.work.PathOf(unpacked), from.Error()).Text();
  } else {
    why = apputil::Failure(RunIn(from.Get(), {"tar", "-jxf", "-"}, archive));
    const UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (why.empty()) PlaceTree(from, "", root.Get(), "/", restore);
    if (restore.first) why = restore.first->Text();
  }
  RemoveTree(dir, unpacked);
  return why;
}

// Moves the archive `name` in `dir`, whose restore failed, to `name`.failed-STAMP ("-1", "-2"...
// when that is taken), never over another file; gives the new name.
Status SetAside(int dir, const std::string& name, const std::string& path, std::string& kept) {
  const std::string stamped = apputil::Getnewfile(name + ".failed");
  int e = EEXIST;
  for (int n = 0; n < 100 && e == EEXIST; ++n) {
    kept = n == 0 ? stamped : stamped + "-" + std::to_string(n);
    if (renameat2(dir, name.c_str(), dir, kept.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    e = errno;
    if (e == EINVAL) {  // a file system that cannot refuse to replace: a link never replaces
      if (linkat(dir, name.c_str(), dir, kept.c_str(), 0) == 0) {
        unlinkat(dir, name.c_str(), 0);
        return std::nullopt;
      }
      e = errno;
    }
  }
  return Error::Sys("rename", path, e);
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
        size_t n = 0;
        for (; n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7'; ++n, ++i)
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
  UniqueFd archive(
      openat(dir, ctx.backup_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!archive.Valid() && errno == ENOENT) return;
  const std::string why = archive.Valid() ? Unpack(ctx, archive.Get())
                                          : Error::Sys("open", ctx.backup_file, errno).Text();
  if (why.empty()) {
    // Every entry was flushed as it was put back; sync() also covers the directories and links,
    // wherever they lie, before the archive they come from goes.
    sync();
    unlinkat(dir, ctx.backup_name.c_str(), 0);
    return;
  }
  // Restored by a later run, the archive would put back configuration from before that run,
  // undoing whatever the administrator changed since: it is set aside for the administrator, and
  // the next run saves the configuration as it is then.
  std::string kept;
  std::string said = "[Error] restore " + apputil::Shown(ctx.backup_file) + ": " + why;
  if (auto err = SetAside(dir, ctx.backup_name, ctx.backup_file, kept)) {
    unlinkat(dir, ctx.backup_name.c_str(), 0);
    said += ": not kept: " + err->Text();
  } else {
    said += ": kept as " + apputil::Shown(ctx.work.PathOf(kept));
  }
  Say(said + "\n");
}

void RemoveUnpacked(const Context& ctx) { RemoveTree(ctx.work.Fd(), Unpacked(ctx)); }

}  // namespace install
