#include "install/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/package.h"
#include "apputil/path.h"
#include "apputil/place.h"
#include "install/ahead.h"
#include "install/output.h"
#include "install/safe_copy.h"
#include "install/uninstall.h"

namespace install {

using apputil::PlaceDir;
using apputil::PlaceLink;

using apputil::DirEntry;
using apputil::Error;
using apputil::Kind;
using apputil::Status;
using apputil::UniqueFd;

Step Plan(const DirEntry& e, const std::string& target_dir, bool target_open) {
  if (!apputil::Ships(e.kind, target_dir == "/")) return Step::kSkip;
  if (e.kind == Kind::kDir) return Step::kDirectory;
  if (e.kind == Kind::kLink) return Step::kLink;
  if (target_dir.find('\n') != std::string::npos || e.name.find('\n') != std::string::npos)
    return Step::kRefused;
  return target_open ? Step::kFile : Step::kFileAlone;
}

namespace {

std::string CantUpdate(const std::string& src, const std::string& dst) {
  return "[Error] can't update " + apputil::Shown(src) + " -> " + apputil::Shown(dst) + "\n";
}

// The target directory of one package directory: open, or missing (it could not be made, or was
// refused). A missing one is made from its parent's descriptor, with the package directory's
// bits, when a link is to be put in it.
struct Target {
  const std::string& path;
  UniqueFd fd;
  Target* parent = nullptr;  // none for the walk's first directory
  std::string name;          // its name in the parent
  mode_t mode = 0;           // the bits it is made with

  bool Open() const { return fd.Valid(); }
};

// What the walk carries from directory to directory.
struct Walk {
  Context& ctx;
  CopyAhead& ahead;
  UniqueFd& last_dir;  // the target directory of the last directory or link entry handled
};

// One entry of a package directory, as the steps see it.
struct Entry {
  const DirEntry& e;
  int pkg;                // the package directory
  const std::string src;  // its package path
  const std::string dst;  // its target path
};

// Whether `target` is open, made (with its missing parents) where it is missing.
bool Ensure(Target& target, mode_t umask) {
  if (target.Open()) return true;
  if (!target.parent || !Ensure(*target.parent, umask)) return false;
  auto made = PlaceDir({target.parent->fd.Get(), target.name, target.path}, target.mode, umask);
  if (made.Ok()) target.fd = std::move(made.value.fd);
  return target.Open();
}

void KeepLastDir(Walk& walk, const Target& target) {
  walk.last_dir = UniqueFd(fcntl(target.fd.Get(), F_DUPFD_CLOEXEC, 0));
}

Status UpdateDir(Walk& walk, const apputil::Dir& pkg, const std::string& dir, Target& target);

// A directory: made in the target directory where missing, then walked into.
Status EnterDirectory(Walk& walk, const Entry& in, Target& target) {
  const std::string& name = in.e.name;
  struct stat st;
  if (fstatat(in.pkg, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;  // gone
  const mode_t umask = walk.ctx.umask;
  Target sub{in.dst, {}, &target, name, static_cast<mode_t>(st.st_mode & 07777 & ~umask)};
  if (target.Open()) {
    KeepLastDir(walk, target);
    auto placed = PlaceDir({target.fd.Get(), name, in.dst}, sub.mode, umask);
    if (placed.Ok()) sub.fd = std::move(placed.value.fd);
  }
  const apputil::Result<apputil::Dir> sub_pkg = apputil::Dir::Open(in.pkg, name);
  if (!sub_pkg.Ok()) {
    Say("[Error] update " + apputil::Shown(in.src) + " -> " +
        sub_pkg.error.At("open", in.src).Text() + " \n");
    return std::nullopt;
  }
  return UpdateDir(walk, sub_pkg.value, in.src, sub);
}

// A symbolic link: made anew with the package link's text, its target directory made first
// where missing.
void RecreateLink(Walk& walk, const Entry& in, Target& target) {
  apputil::Result<std::string> text;
  if (Ensure(target, walk.ctx.umask)) text = apputil::ReadLinkAt(in.pkg, in.e.name.c_str());
  if (!target.Open() || !text.Ok()) {
    Say(CantUpdate(in.src, in.dst));
    return;
  }
  KeepLastDir(walk, target);
  if (!PlaceLink({target.fd.Get(), in.e.name, in.dst}, text.value).Ok()) {
    Say(CantUpdate(in.src, in.dst));
    return;
  }
  Say("[OK] linked " + apputil::Shown(text.value) + " -> " + apputil::Shown(in.dst) + "\n");
}

// The lines that tell what the safe copy of `dst` did.
std::string CopySaid(const Copied& copied, const std::string& dst) {
  const std::string copy = apputil::Shown(copied.companion) + " to " + apputil::Shown(dst) + "\n";
  if (copied.outcome == Copied::kPlaced) return "[OK]: safe copy " + copy;
  if (copied.outcome == Copied::kFailed) return "[Failed]: safe copy " + copy;
  return "";
}

// A file: installed (through the lane, or alone), or refused; then reported, recorded and
// counted, with a status write.
Status InstallFile(Walk& walk, const Entry& in, Step step, Lane* lane, const Target& target) {
  Context& ctx = walk.ctx;
  Copied copied;
  if (step == Step::kFile) {
    copied = lane->InstallNext(in.e.name);
  } else if (step == Step::kFileAlone && target.Open()) {
    copied =
        safe_copy({target.fd.Get(), in.e.name, in.dst}, {in.pkg, in.e.name, in.src}, ctx.umask);
  } else {
    copied.error = Error{"update", in.dst, "cannot be installed"};
  }
  std::string said = CopySaid(copied, in.dst);
  if (copied.error) {
    said += CantUpdate(in.src, in.dst);
  } else {
    if (auto stop = record_install_file(ctx, in.dst)) {
      Say(said);
      return stop;
    }
    ++ctx.loger.Now;
    said += "[OK] update " + apputil::Shown(in.src) + " -> " + apputil::Shown(in.dst) + "\n";
  }
  // Nothing happens between the messages and the status document: one write for all.
  write_json_tofile(ctx, said);
  return std::nullopt;
}

// Mirrors the package directory `pkg` (path `dir`) into `target`. Stops at the first error that
// ends the run.
Status UpdateDir(Walk& walk, const apputil::Dir& pkg, const std::string& dir, Target& target) {
  std::vector<DirEntry> entries;
  if (apputil::Errno e = pkg.List(entries)) {
    Say("[Error] update " + apputil::Shown(dir) + " -> " + e.At("readdir", dir).Text() + " \n");
    return std::nullopt;
  }

  std::vector<Step> plan;
  std::vector<std::string> ahead;  // the files offered to the workers
  for (const DirEntry& e : entries) {
    plan.push_back(Plan(e, target.path, target.Open()));
    if (plan.back() == Step::kFile) ahead.push_back(e.name);
  }
  std::optional<Lane> lane;
  if (!ahead.empty())
    lane.emplace(walk.ahead, pkg.Get(), dir, target.fd.Get(), target.path, std::move(ahead));

  for (size_t i = 0; i < entries.size(); ++i) {
    if (plan[i] == Step::kSkip) continue;
    const Entry in{entries[i], pkg.Get(), apputil::PathJoin(dir, entries[i].name),
                   apputil::PathJoin(target.path, entries[i].name)};
    switch (plan[i]) {
      case Step::kDirectory:
        if (auto err = EnterDirectory(walk, in, target)) return err;
        break;
      case Step::kLink:
        RecreateLink(walk, in, target);
        break;
      case Step::kFile:
      case Step::kFileAlone:
      case Step::kRefused:
        if (auto err = InstallFile(walk, in, plan[i], lane ? &*lane : nullptr, target)) return err;
        break;
      case Step::kSkip:
        break;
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
  CopyAhead ahead(CopyAhead::DefaultWorkers(), ctx.umask);
  Walk walk{ctx, ahead, last_dir};
  Target target{target_dir, apputil::OpenDirSafely(AT_FDCWD, target_dir).value, nullptr, "", 0};
  return UpdateDir(walk, pkg.value, dir, target);
}

}  // namespace install
