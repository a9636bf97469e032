#include "install/update.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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
  // In a set-group-ID directory the kernel gives a new directory that bit whatever its mode asks.
  const bool inherits = fstat(dir, &st) != 0 || (st.st_mode & S_ISGID);
  if (!(mode & (S_ISUID | S_ISGID)) && !inherits) {
    mkdirat(dir, name.c_str(), mode);
    return;
  }
  // mkdir leaves out set-user-ID and set-group-ID, or adds an inherited set-group-ID, so the
  // bits are set by descriptor. The directory is made under a temporary name and takes its own
  // once it has exactly its bits: a run cut short in between must not leave it with others, as a
  // re-run keeps an existing directory's mode. A (then empty) directory of that name left by such
  // a run within the same second is made anew. Whatever another user puts at the temporary name
  // is never changed.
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
      const apputil::Result<std::string> old = apputil::ReadLinkAt(dir, name.c_str());
      if (old.Ok() && old.value == text) return std::nullopt;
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

// What the walk does with one entry of a package directory, decided once for each.
enum class Step {
  kDirectory,  // made where missing, then walked into
  kLink,       // recreated with its text
  kFile,       // installed through the directory's lane, prepared ahead
  kFileAlone,  // installed by the walk alone: its target directory was missing when the listing
               // was planned (a link before it may make it)
  kRefused,    // not installed: its target path would break the uninstall list
  kSkip,       // a file at the package root: the package's own control files
};

// The step for the entry `e` of a package directory whose target directory is `target_dir`
// (open or not). The uninstall list holds one path per line: a file is refused when a line break
// in its name, or in the name of a directory above it, would add a line naming some other path.
Step Plan(const apputil::DirEntry& e, const std::string& target_dir, bool target_open) {
  if (e.kind == Kind::kDir) return Step::kDirectory;
  if (e.kind == Kind::kLink) return Step::kLink;
  if (target_dir == "/") return Step::kSkip;
  if (target_dir.find('\n') != std::string::npos || e.name.find('\n') != std::string::npos)
    return Step::kRefused;
  return target_open ? Step::kFile : Step::kFileAlone;
}

std::string CantUpdate(const std::string& src, const std::string& dst) {
  return "[Error] can't update " + apputil::Shown(src) + " -> " + apputil::Shown(dst) + "\n";
}

// What the walk carries from directory to directory.
struct Walk {
  Context& ctx;
  CopyAhead& ahead;
  UniqueFd& last_dir;  // the target directory of the last directory or link entry handled
};

// Mirrors the package directory `pkg` (path `dir`) into the target directory open at `target`
// (path `target_dir`; not open when it is missing or was refused). Stops at the first error
// that ends the run.
Status UpdateDir(Walk& walk, const apputil::Dir& pkg, const std::string& dir, UniqueFd target,
                 const std::string& target_dir) {
  Context& ctx = walk.ctx;
  std::vector<apputil::DirEntry> entries;
  if (apputil::Errno e = pkg.List(entries)) {
    Say("[Error] update " + apputil::Shown(dir) + " -> " + e.At("readdir", dir).Text() + " \n");
    return std::nullopt;
  }

  std::vector<Step> plan;
  std::vector<std::string> ahead;  // the files offered to the workers
  for (const apputil::DirEntry& e : entries) {
    plan.push_back(Plan(e, target_dir, target.Valid()));
    if (plan.back() == Step::kFile) ahead.push_back(e.name);
  }
  std::optional<Lane> lane;
  if (!ahead.empty())
    lane.emplace(walk.ahead, pkg.Get(), dir, target.Get(), target_dir, std::move(ahead));

  for (size_t i = 0; i < entries.size(); ++i) {
    const apputil::DirEntry& e = entries[i];
    if (plan[i] == Step::kSkip) continue;
    const std::string src = apputil::PathJoin(dir, e.name);
    const std::string dst = apputil::PathJoin(target_dir, e.name);
    switch (plan[i]) {
      case Step::kDirectory: {
        struct stat st;
        if (fstatat(pkg.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // gone since
        UniqueFd sub_target;
        if (target.Valid()) {
          walk.last_dir = UniqueFd(fcntl(target.Get(), F_DUPFD_CLOEXEC, 0));
          MakeDir(target.Get(), e.name, st.st_mode & 07777);
          sub_target = apputil::OpenDirSafely(target.Get(), e.name).value;
        }
        const apputil::Result<apputil::Dir> sub = apputil::Dir::Open(pkg.Get(), e.name);
        if (!sub.Ok()) {
          Say("[Error] update " + apputil::Shown(src) + " -> " + sub.error.At("open", src).Text() +
              " \n");
          break;
        }
        if (auto err = UpdateDir(walk, sub.value, src, std::move(sub_target), dst)) return err;
        break;
      }

      case Step::kLink: {
        if (!target.Valid()) target = apputil::OpenDirSafely(AT_FDCWD, target_dir, true).value;
        apputil::Result<std::string> link;
        if (target.Valid()) link = apputil::ReadLinkAt(pkg.Get(), e.name.c_str());
        const bool read = target.Valid() && link.Ok();
        const std::string& text = link.value;
        if (read) walk.last_dir = UniqueFd(fcntl(target.Get(), F_DUPFD_CLOEXEC, 0));
        if (!read || PlaceLink(target.Get(), text, e.name)) {
          Say(CantUpdate(src, dst));
          break;
        }
        Say("[OK] linked " + apputil::Shown(text) + " -> " + apputil::Shown(dst) + "\n");
        break;
      }

      case Step::kSkip:
        break;

      case Step::kFile:
      case Step::kFileAlone:
      case Step::kRefused: {
        std::string said;
        Status err;
        if (plan[i] == Step::kFile) {
          err = lane->InstallNext();
        } else if (plan[i] == Step::kFileAlone && target.Valid()) {
          err = safe_copy({target.Get(), e.name, dst}, {pkg.Get(), e.name, src});
        } else {
          err = Error{"update", dst, "cannot be installed"};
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

Status update_sys_app(Context& ctx, const std::string& dir, UniqueFd& last_dir) {
  ctx.loger.Step = "update sys app";
  const apputil::Result<apputil::Dir> pkg = apputil::Dir::Open(AT_FDCWD, dir, true);
  if (!pkg.Ok()) {
    Say("[Error] update " + apputil::Shown(dir) + " -> " + pkg.error.At("open", dir).Text() +
        " \n");
    return std::nullopt;
  }
  const std::string target_dir = dir.size() > ctx.base_len ? dir.substr(ctx.base_len) : "/";
  CopyAhead ahead(CopyAhead::DefaultWorkers());
  Walk walk{ctx, ahead, last_dir};
  return UpdateDir(walk, pkg.value, dir, apputil::OpenDirSafely(AT_FDCWD, target_dir).value,
                   target_dir);
}

}  // namespace install
