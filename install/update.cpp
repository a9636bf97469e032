#include "install/update.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "install/ahead.h"
#include "install/output.h"
#include "install/safe_copy.h"
#include "install/uninstall.h"

namespace install {

using apputil::Error;
using apputil::Kind;
using apputil::Status;
using apputil::UniqueFd;

namespace {

// Makes the sub-directory `name` of `dir` with the package directory's bits, unless something
// (a link included) is there.
void MakeDir(int dir, const std::string& name, mode_t mode) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, 0) == 0) return;
  if (!(mode & (S_ISUID | S_ISGID))) {
    mkdirat(dir, name.c_str(), mode);
    return;
  }
  // mkdir leaves out set-user-ID and set-group-ID, so they are added by descriptor. The
  // directory is made under a temporary name and takes its own once it has all its bits: a run
  // cut short in between must not leave it without them, as a re-run keeps an existing
  // directory's mode. A (then empty) directory of that name left by such a run within the same
  // second is made anew. Whatever another user puts at the temporary name is never changed.
  const std::string tmp = apputil::Getnewfile(name);
  if (mkdirat(dir, tmp.c_str(), mode) != 0 &&
      (errno != EEXIST || unlinkat(dir, tmp.c_str(), AT_REMOVEDIR) != 0 ||
       mkdirat(dir, tmp.c_str(), mode) != 0))
    return;
  UniqueFd made(openat(dir, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.Valid() && fchmod(made.Get(), mode & ~apputil::Umask()) == 0 &&
      (renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0 ||
       (errno == EINVAL && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        renameat(dir, tmp.c_str(), dir, name.c_str()) == 0)))
    return;
  unlinkat(dir, tmp.c_str(), AT_REMOVEDIR);
}

// Replaces whatever is at `name` in `dir` by a link holding `text`. A link that already holds it
// is left alone; any other file or link is replaced in one step by renaming a new link over it,
// so the name never goes missing.
Status PlaceLink(int dir, const std::string& text, const std::string& name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      std::string old;
      if (apputil::ReadLinkAt(dir, name.c_str(), old) == 0 && old == text) return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
      unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      const std::string tmp = apputil::Getnewfile(name);
      unlinkat(dir, tmp.c_str(), 0);
      if (symlinkat(text.c_str(), dir, tmp.c_str()) == 0) {
        if (renameat(dir, tmp.c_str(), dir, name.c_str()) == 0) return std::nullopt;
        unlinkat(dir, tmp.c_str(), 0);
      }
    }
  }
  if (symlinkat(text.c_str(), dir, name.c_str()) != 0) return Error::Sys("symlink", name, errno);
  return std::nullopt;
}

// The uninstall list holds one path per line: a line break in the name, or in the name of a
// directory above it, would add a line naming some other path.
bool Breaks(const std::string& dst) { return dst.find('\n') != std::string::npos; }

std::string CantUpdate(const std::string& src, const std::string& dst) {
  return "[Error] can't update " + apputil::Shown(src) + " -> " + apputil::Shown(dst) + "\n";
}

// Mirrors the package directory `pkg` (path `dir`) into the target directory open at `target`
// (path `target_dir`; not open when it is missing or was refused). Stops at the first error
// that ends the run.
Status UpdateDir(Context& ctx, CopyAhead& ahead, const apputil::Dir& pkg, const std::string& dir,
                 UniqueFd target, const std::string& target_dir) {
  std::vector<apputil::DirEntry> entries;
  if (int e = pkg.List(entries)) {
    Say("[Error] update " + apputil::Shown(dir) + " -> " + Error::Sys("readdir", dir, e).Text() +
        " \n");
    return std::nullopt;
  }

  // The files that can be installed here, offered to the workers. (One whose target directory
  // only a later link makes is installed by the walk alone.)
  Batch batch;
  if (target.Valid() && target_dir != "/") {
    batch.pkg = pkg.Get();
    batch.target = target.Get();
    batch.dir = &dir;
    batch.target_dir = &target_dir;
    for (const apputil::DirEntry& e : entries) {
      if (e.kind == Kind::kOther && !Breaks(apputil::PathJoin(target_dir, e.name)))
        batch.names.push_back(e.name);
    }
  }
  Offered offered(ahead, batch);
  size_t ahead_at = 0;

  for (const apputil::DirEntry& e : entries) {
    const std::string src = apputil::PathJoin(dir, e.name);
    const std::string dst = apputil::PathJoin(target_dir, e.name);
    switch (e.kind) {
      case Kind::kDir: {
        struct stat st;
        if (fstatat(pkg.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // gone since
        UniqueFd sub_target;
        // A target directory that cannot be entered gets nothing: the new directory would
        // otherwise land wherever the walk happened to be.
        if (target.Valid() && fchdir(target.Get()) == 0) {
          MakeDir(target.Get(), e.name, st.st_mode & 07777);
          sub_target = apputil::OpenDirSafely(target.Get(), e.name);
        }
        const apputil::Dir sub = apputil::Dir::Open(pkg.Get(), e.name);
        if (!sub.Valid()) {
          Say("[Error] update " + apputil::Shown(src) + " -> " +
              Error::Sys("open", src, sub.Error()).Text() + " \n");
          break;
        }
        if (auto err = UpdateDir(ctx, ahead, sub, src, std::move(sub_target), dst)) return err;
        break;
      }

      case Kind::kLink: {
        if (!target.Valid()) target = apputil::OpenDirSafely(AT_FDCWD, target_dir, true);
        std::string text;
        if (!target.Valid() || apputil::ReadLinkAt(pkg.Get(), e.name.c_str(), text) != 0 ||
            fchdir(target.Get()) != 0 || PlaceLink(target.Get(), text, e.name)) {
          Say(CantUpdate(src, dst));
          break;
        }
        Say("[OK] linked " + apputil::Shown(text) + " -> " + apputil::Shown(dst) + "\n");
        break;
      }

      case Kind::kOther: {
        if (target_dir == "/") break;  // the package's own control files
        std::string said;
        Status err;
        if (ahead_at < batch.names.size() && batch.names[ahead_at] == e.name) {
          const FileAt to{target.Get(), e.name, dst};
          Prepared& prepared = ahead.Take(batch);
          if (prepared.no_space) {
            // The failed copy's space is given back before anything is tried again, and so is
            // what the files after it took: this file gets the space it would have had alone.
            prepared = Prepared{};
            ahead.Serialize();
            prepared = PrepareAt(batch, ahead_at);
          } else if (!StillHolds(prepared, to)) {
            prepared = PrepareAt(batch, ahead_at);  // the walk has changed the target since
          }
          err = FinishCopy(prepared, to);
          ahead.Retire(batch);
          ++ahead_at;
        } else if (Breaks(dst) || !target.Valid()) {
          err = Error{"update", dst, "cannot be installed"};
        } else {
          err = safe_copy({target.Get(), e.name, dst}, {pkg.Get(), e.name, src});
        }
        if (err) {
          said = CantUpdate(src, dst);
        } else {
          if (auto stop = record_install_file(ctx, dst)) return stop;
          ++ctx.loger.Now;
          said = "[OK] update " + apputil::Shown(src) + " -> " + apputil::Shown(dst) + "\n";
        }
        // Nothing happens between the message and the status document: one write for both.
        write_json_tofile(ctx, said);
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Status update_sys_app(Context& ctx, const std::string& dir) {
  ctx.loger.Step = "update sys app";
  const apputil::Dir pkg = apputil::Dir::Open(AT_FDCWD, dir, true);
  if (!pkg.Valid()) {
    Say("[Error] update " + apputil::Shown(dir) + " -> " +
        Error::Sys("open", dir, pkg.Error()).Text() + " \n");
    return std::nullopt;
  }
  const std::string target_dir = dir.size() > ctx.base_len ? dir.substr(ctx.base_len) : "/";
  CopyAhead ahead(CopyAhead::DefaultWorkers());
  return UpdateDir(ctx, ahead, pkg, dir, apputil::OpenDirSafely(AT_FDCWD, target_dir), target_dir);
}

}  // namespace install
