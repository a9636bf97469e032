// The roll-back pass: after a new package failed, the previous one back in the store, installed
// again, started and checked; what the failed one alone put on the system goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "apputil/backlist.h"
#include "apputil/dir.h"
#include "apputil/package.h"
#include "apputil/path.h"
#include "apputil/place.h"
#include "apputil/text.h"
#include "deploy/dirs.h"
#include "deploy/passes.h"
#include "deploy/store.h"

namespace deploy {

namespace {

// The uninstall list back as it was before the failed run.
void PutListBack(Run& run) {
  if (!run.have_list_copy) return;
  SafeDir un = UseDir(kUninstallDir, 0755);
  if (!un.fd.Valid()) return;
  if (!run.list_existed) {
    (void)unlinkat(un.fd.Get(), run.app.c_str(), 0);
    return;
  }
  const std::string path = apputil::UninstallListPath(run.app);
  (void)apputil::PlaceFile({un.fd.Get(), run.app, path}, [&](int fd) -> apputil::Status {
    if (fchmod(fd, 0644) != 0) return apputil::Error::Sys("chmod", path, errno);
    if (apputil::Errno e = apputil::WriteAll(fd, run.list_copy)) return e.At("write", path);
    return std::nullopt;
  });
}

// What the failed version put where nothing was, and the package now installed does not ship,
// goes; configuration named in either back_list stays as the restore put it.
void RemoveFailedOnly(Run& run) {
  std::vector<std::string> kept;
  for (int dir : {run.store.Get(), run.work.Get()}) {
    apputil::UniqueFd pkg = OpenSub(dir, dir == run.store.Get() ? run.Cur() : "failed");
    std::string text;
    if (!pkg.Valid() || !ReadFileAt(pkg.Get(), "back_list", text)) continue;
    // Named as the installer names what it saves: its patterns, expanded.
    for (const std::string& e : apputil::BackListPaths(text)) {
      std::string p = apputil::PathClean(e);
      if (p != "/") kept.push_back(p);
    }
  }
  std::set<std::string> now;
  if (apputil::UniqueFd cur = OpenSub(run.store.Get(), run.Cur()); cur.Valid()) {
    for (const std::string& rel : apputil::ShippedPaths(cur.Get()))
      now.insert(apputil::PathJoin("/", rel));
  }
  for (const std::string& p : run.fresh_paths) {
    if (now.count(p)) continue;
    const bool config = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      return p == k || p.starts_with(k + "/");
    });
    if (config) continue;
    apputil::UniqueFd parent =
        std::move(apputil::OpenDirSafely(AT_FDCWD, apputil::PathDir(p)).value);
    struct stat st;
    const std::string base = apputil::PathBase(p);
    if (parent.Valid() && fstatat(parent.Get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      (void)unlinkat(parent.Get(), base.c_str(), 0);
    }
  }
}

}  // namespace

Stop RestoreStore(Run& run) {
  if (auto err = RestorePackage(run.store.Get(), run.app, run.work.Get())) {
    return EndWith(Ending::kStopped, apputil::Escaped(err->Text()));
  }
  return std::nullopt;
}

Outcome RollBack(Run& run, const std::string& reason) {
  const std::string& app = run.app;
  if (!IsDir(run.store.Get(), run.Prev())) {
    return WithOutput(Ending::kStopped, app + ": " + Head(reason) +
                                            "; there is no previous package to roll back to" +
                                            Rest(reason));
  }
  run.con.Warn(app + ": " + Head(reason) + "; rolling back");
  if (auto end = RestoreStore(run)) return *end;
  const std::string back = apputil::Escaped(PackageVersion(run.store.Get(), run.Cur()));
  {
    apputil::UniqueFd failed = OpenSub(run.work.Get(), "failed");
    if (auto e = StopInstalled(run, failed.Get(), run.PathOf(run.work_name) + "/failed")) return *e;
  }
  PutListBack(run);
  const InstallerRun r = Install(run);
  RemoveFailedOnly(run);
  UndoConffiles(run.conffiles);
  run.conffiles_kept.clear();
  if (r.interrupted) return Interrupted(run);
  if (!r.complete) {
    return EndWith(Ending::kStopped, app + ": the rollback to " + back +
                                         " stopped too (exit status " + std::to_string(r.status) +
                                         "):\n" + apputil::EscapedLines(r.fatal));
  }
  // The package rolled back to must work: its start step and its own health check.
  bool interrupted = false;
  std::string sick = Start(run, interrupted);
  if (!interrupted && sick.empty()) sick = HealthCheck(run, true, interrupted);
  if (interrupted) return Interrupted(run);
  if (!sick.empty()) {
    return WithOutput(Ending::kRolledBackSick, app + " rolled back to " + back +
                                                   ", which fails its health check too: " + sick);
  }
  return WithOutput(Ending::kRolledBackAfterFault, app + " rolled back to " + back + ": " + reason);
}

}  // namespace deploy
