// The removal passes: deploy --remove APP, and a first install that failed taken away again.
// What the installed package shipped goes as PlanRemoval decides (never what a Debian package or
// another application lists, nor anything directly under "/"), then its store entries and
// deploy's record of it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/text.h"
#include "deploy/passes.h"
#include "deploy/removal.h"
#include "deploy/store.h"

namespace deploy {

namespace {

// What a removal needs to know before anything changes.
struct Removable {
  Removable() {}  // Aliases' constructor is explicit
  Manifest m;
  Aliases aliases;
  Owners owners;
  apputil::UniqueFd root;
};

Made<Removable> ReadShipped(Run& run) {
  Made<Removable> s;
  if (apputil::Status err = ReadStoreManifest(run.store.Get(), run.app, s.value.m)) {
    s.error = Refused(apputil::Escaped(run.store_path) + "/" + apputil::Escaped(err->Text()) +
                      "; what " + run.app + " shipped is not known");
    return s;
  }
  s.value.root = apputil::UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!s.value.root.Valid()) {
    s.error = Failed(apputil::Escaped(apputil::Error::Sys("open", "/", errno).Text()));
    return s;
  }
  s.value.aliases = Aliases::Read(s.value.root.Get());
  s.value.owners = FindOwners(s.value.root.Get(), run.store.Get(), run.app,
                              RemovalPaths(s.value.m, s.value.aliases), s.value.aliases);
  for (const std::string& line : s.value.owners.unread) {
    run.con.Warn("warning: " + apputil::Escaped(line) + "; the paths it lists are not known");
  }
  return s;
}

// The shipped paths, then the store entries and the record: "" or why some of it stayed (the
// store entry then stays too, for another --remove).
std::string TakeAway(Run& run, const Removable& s) {
  const RemovalPlan plan =
      PlanRemoval(s.root.Get(), run.app, s.m, s.owners, s.aliases, run.o.purge);
  for (const std::string& line : plan.said) run.con.Warn(line);
  const RemovalDone done = ExecuteRemoval(s.root.Get(), plan);
  // What the stop step stopped is gone: nothing is started again.
  run.stop_ran = false;
  for (const std::string& line : done.failed) run.con.Warn(apputil::Escaped(line));
  if (!done.failed.empty()) return "not all of it could be removed";
  // The store entries leave through the work area, which goes at the end of the run.
  for (const std::string& name : {run.Cur(), run.Prev()}) {
    if (!Present(run.store.Get(), name)) continue;
    if (const int e = Move(run.store.Get(), name, run.work.Get(), name)) {
      return apputil::Escaped(apputil::Error::Sys("remove", run.PathOf(name), e).Text());
    }
  }
  return "";
}

// The record of the application goes; Finish writes none.
void Forget(Run& run) {
  run.forget = true;
  apputil::UniqueFd status = OpenSub(run.state.Get(), "status");
  if (status.Valid() && unlinkat(status.Get(), run.app.c_str(), 0) != 0 && errno != ENOENT) {
    run.con.Warn(
        "warning: " +
        apputil::Escaped(
            apputil::Error::Sys("remove", std::string(kStateDir) + "/status/" + run.app, errno)
                .Text()));
  }
}

}  // namespace

Outcome RemoveSteps(Run& run) {
  const std::string app = run.o.arg;
  if (auto e = Lock(run)) return *e;
  if (!IsDir(run.store.Get(), app)) {
    return Failed(app + " is not installed");
  }
  run.app = app;
  if (auto e = OpenLog(run)) return *e;
  if (auto e = MendStore(run)) return *e;
  auto shipped = ReadShipped(run);
  if (shipped.error) return *shipped.error;
  if (auto e = WaitInstallerLock(run)) return *e;
  if (auto e = RecordInProgress(run, PackageVersion(run.store.Get(), run.Cur()))) return *e;
  {
    apputil::UniqueFd cur = OpenSub(run.store.Get(), run.Cur());
    if (auto e = StopInstalled(run, cur.Get(), run.PathOf(run.Cur()))) return *e;
  }
  if (std::string why = TakeAway(run, shipped.value); !why.empty()) {
    return EndWith(Ending::kStopped,
                   app + ": " + why + "; deploy --remove " + app + " tries again");
  }
  Forget(run);
  Outcome o = EndWith(Ending::kRemoved, app + " removed");
  o.warn = false;
  return o;
}

Outcome RemoveAgain(Run& run, const std::string& reason) {
  const std::string& app = run.app;
  run.con.Warn(app + ": " + Head(reason) + "; there is nothing to roll back to: removing it again");
  {
    apputil::UniqueFd cur = OpenSub(run.store.Get(), run.Cur());
    if (auto e = StopInstalled(run, cur.Get(), run.PathOf(run.Cur()))) return *e;
  }
  auto shipped = ReadShipped(run);
  std::string why = shipped.error ? shipped.error->reason : TakeAway(run, shipped.value);
  run.conffiles_kept.clear();
  if (!why.empty()) {
    return WithOutput(Ending::kStopped,
                      app + ": " + Head(reason) + "; removing it again failed: " + why +
                          "; deploy --remove " + app + " tries again" + Rest(reason));
  }
  return WithOutput(Ending::kRolledBackAfterFault,
                    app + " rolled back to nothing (removed again): " + reason);
}

}  // namespace deploy
