// The install pass: the fresh package swapped into the store, and its installer run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "apputil/dir.h"
#include "apputil/package.h"
#include "apputil/path.h"
#include "apputil/text.h"
#include "deploy/dirs.h"
#include "deploy/passes.h"
#include "deploy/store.h"

namespace deploy {

// Must run while the system is still as the old version left it: once the installer has placed its
// files, Present could not tell them from what was there before.
void NoteForRollback(Run& run, int fresh, int cur) {
  SafeDir un = UseDir(kUninstallDir, 0755);
  if (un.fd.Valid()) {
    run.list_existed = Present(un.fd.Get(), run.app);
    // No list at all counts as a good copy, and PutListBack then deletes the one the failed run
    // made. Only a list that exists but cannot be read gives false, and the roll-back leaves that
    // one alone.
    run.have_list_copy = !run.list_existed || ReadFileAt(un.fd.Get(), run.app, run.list_copy);
  }
  const std::vector<std::string> had = apputil::ShippedPaths(cur);
  const std::set<std::string> had_set(had.begin(), had.end());
  for (const std::string& rel : apputil::ShippedPaths(fresh)) {
    if (had_set.count(rel)) continue;
    // Only what is not on the system now is the new version's own.
    const std::string path = apputil::PathJoin("/", rel);
    apputil::UniqueFd parent =
        std::move(apputil::OpenDirSafely(AT_FDCWD, apputil::PathDir(path)).value);
    // A parent directory that cannot be opened counts as the path being absent, so the path is
    // noted.
    if (parent.Valid() && Present(parent.Get(), apputil::PathBase(path))) continue;
    run.fresh_paths.push_back(path);
  }
}

Stop SwapIn(Run& run, Unpacked& u) {
  // The package directory is only ever a fresh, checked copy, closed to others.
  (void)fchmod(u.dir.Get(), 0700);
  if (auto err = SwapPackage(run.store.Get(), run.app, u.tree.Get(), run.app, run.work.Get())) {
    return Failed(apputil::Escaped(err->Text()));
  }
  return std::nullopt;
}

// Installs whatever run.Cur() holds, so RollBack can call it again once RestoreStore has put the
// old package there. A directory that cannot be used is reported as a run with status 1, without
// starting the installer.
InstallerRun Install(Run& run) {
  for (const char* d : {kUninstallDir, apputil::kVersionDir}) {
    SafeDir sd = UseDir(d, 0755);
    if (!sd.fd.Valid()) {
      InstallerRun r;
      r.status = 1;
      r.error = sd.complaint;
      r.fatal = sd.complaint;
      return r;
    }
  }
  run.touched = true;
  const std::string cur = run.PathOf(run.Cur());
  run.con.Say("installing " + run.app + " from " + apputil::Escaped(cur) + " (log " + run.log.path +
              ")");
  RunRequest req;
  req.installer = cur + "/installer";
  req.app = run.app;
  req.log = run.log.fd.Get();
  req.timeout = run.o.timeout;
  req.interrupt = run.interrupt;
  // The progress program is looked for beside deploy's own executable, so /opt/x/deploy gives
  // /opt/x/progress. If it is not there, the run goes on without it.
  if (isatty(1) && !run.o.json) {
    auto exe = apputil::ReadLinkAt(AT_FDCWD, "/proc/self/exe");
    if (exe.Ok()) {
      const std::string bar = apputil::PathJoin(apputil::PathDir(exe.value), "progress");
      struct stat st;
      if (stat(bar.c_str(), &st) == 0 && S_ISREG(st.st_mode)) req.progress = bar;
    }
  }
  InstallerRun r = RunInstaller(req);
  WarnLog(run, r.log_error);
  // Processes the installer leaves behind keep its session or group, which marks them as the
  // application's own.
  if (r.pid > 0) {
    run.own.sessions.insert(r.pid);
    run.own.groups.insert(r.pid);
  }
  run.problems = r.problems;
  return r;
}

void DecideConffiles(Run& run, bool back) {
  if (run.conffiles.empty()) return;
  apputil::UniqueFd cur = OpenSub(run.store.Get(), run.Cur());
  ConffileOutcome c = ApplyConffiles(run.conffiles, cur.Get(), back);
  for (const auto& line : c.said) run.con.Say(line);
  for (const auto& why : c.failed) run.con.Warn(run.app + ": " + why);
  run.conffiles_kept = c.kept;
}

}  // namespace deploy
