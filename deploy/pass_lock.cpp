// The lock pass: nothing of deploy's runs before the host lock is held.

#include <unistd.h>

#include <cstdlib>

#include "apputil/path.h"
#include "apputil/text.h"
#include "deploy/dirs.h"
#include "deploy/passes.h"
#include "deploy/store.h"

namespace deploy {

Stop Lock(Run& run) {
  if (geteuid() != 0) return Failed("must run as root");
  run.deadline = apputil::Clock::now() + std::chrono::seconds(run.o.wait);
  if (std::string why = OpenState(run.state); !why.empty()) return Failed(why);
  if (std::string why = TakeLock(run.state.Get(), run.deadline, run.interrupt, run.lock);
      !why.empty()) {
    return run.Signalled() ? Interrupted(run) : Failed(why);
  }
  run.locked = true;
  SafeDir s = UseDir(run.o.dir, 0755);
  if (!s.fd.Valid()) return Failed(s.complaint);
  run.store = std::move(s.fd);
  run.store_path = apputil::PathClean(run.o.dir);
  RemoveLeftovers(run.store.Get(), "");
  if (NewWork(run.store.Get(), run.work_name, run.work)) {
    return Failed(run.store_path + ": cannot create a directory");
  }
  return std::nullopt;
}

Stop OpenLog(Run& run) {
  // The log is a copy of what deploy tells: without one the run goes on.
  if (std::string why = deploy::OpenLog(run.state.Get(), run.app, run.log); !why.empty()) {
    run.con.Warn("warning: " + why);
    run.log_warned = true;
  }
  run.con.SetLog(run.log.fd.Get());
  run.old_record = ReadRecord(run.state.Get(), run.app);
  // The groups earlier runs' steps left running are the application's own too.
  if (run.old_record) {
    const char* at = run.old_record->groups.c_str();
    for (char* end = nullptr;; at = end) {
      const long n = std::strtol(at, &end, 10);
      if (end == at) break;
      if (n > 1) {
        run.own.sessions.insert(static_cast<pid_t>(n));
        run.own.groups.insert(static_cast<pid_t>(n));
      }
    }
  }
  return std::nullopt;
}

std::string ListSha(const Run& run, const std::string& name) {
  apputil::UniqueFd dir = OpenSub(run.store.Get(), name);
  std::string text;
  if (!dir.Valid() || !ReadFileAt(dir.Get(), "MANIFEST", text)) return "";
  return Sha256Hex(text);
}

Stop MendStore(Run& run) {
  if (!run.old_record || run.old_record->result != "in progress") return std::nullopt;
  // A deploy was killed after it wrote its record: the swap it made is undone, so that the
  // package installed before it is the one installed again, and the one a later failure rolls
  // back to.
  const std::string& before = run.old_record->before_sha256;
  if (before.empty() || ListSha(run, run.Cur()) == before || ListSha(run, run.Prev()) != before) {
    return std::nullopt;
  }
  if (auto err = ExchangePackages(run.store.Get(), run.app, run.work.Get())) {
    return Failed(apputil::Escaped(err->Text()));
  }
  run.con.Say("a killed deploy's swap undone: " + run.app + " " +
              apputil::Escaped(PackageVersion(run.store.Get(), run.Cur())) + " is in place again");
  return std::nullopt;
}

Stop WaitInstallerLock(Run& run) {
  while (InstallerRunning()) {
    if (apputil::Clock::now() >= run.deadline) {
      return Failed("another installer run is in progress (" + std::string(apputil::kWorkDir) +
                    "/" + apputil::kWorkLock + ")");
    }
    if (run.Signalled(100)) return Interrupted(run);
  }
  if (run.Signalled()) return Interrupted(run);
  return std::nullopt;
}

Stop RecordInProgress(Run& run, const std::string& version) {
  run.touched = true;
  Record r;
  r.version = PackageVersion(run.store.Get(), run.Cur());
  r.previous_version = PackageVersion(run.store.Get(), run.Prev());
  r.result = "in progress";
  r.time = UtcStamp();
  r.message = "deploy: " + run.app + " " + version + ": in progress";
  r.log = run.log.path;
  r.before_sha256 = ListSha(run, run.Cur());
  // Without it a kill from here on is mended as any unrecorded run: the next deploy runs again.
  if (std::string why = WriteRecord(run.state.Get(), run.app, r); !why.empty()) {
    run.con.Warn("warning: " + why);
  }
  return std::nullopt;
}

}  // namespace deploy
