// deploy's run, pass by pass (the order is in passes.h), and the ends every pass shares.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "apputil/path.h"
#include "apputil/text.h"
#include "deploy/passes.h"
#include "deploy/store.h"

namespace deploy {

Outcome Failed(std::string reason) { return EndWith(Ending::kFailed, std::move(reason)); }
Outcome Refused(std::string reason) { return EndWith(Ending::kRefused, "refused: " + reason); }
Outcome Interrupted(const Run& run) {
  return EndWith(Ending::kInterrupted,
                 (run.app.empty() ? "" : run.app + ": ") + "stopped by a signal");
}

// "web failed:\nline 1" gives "web failed". The colon is dropped even when no line break follows
// it.
std::string Head(const std::string& s) {
  std::string h = s.substr(0, s.find('\n'));
  if (h.ends_with(':')) h.pop_back();
  return h;
}

// Gives back the colon Head dropped, so Head(s) + Rest(s) is s again whenever s has a line break:
// "web failed:\nline 1" splits into "web failed" and ":\nline 1".
std::string Rest(const std::string& s) {
  const size_t nl = s.find('\n');
  if (nl == std::string::npos) return "";
  std::string rest = s.substr(nl);
  if (nl > 0 && s[nl - 1] == ':') rest.insert(rest.begin(), ':');
  return rest;
}

Outcome WithOutput(Ending e, std::string reason) {
  Outcome o = EndWith(e, std::move(reason));
  // Looks at o.reason because `reason` was moved from. A one-line reason leaves the flag false,
  // and Finish then records the console's last line instead.
  o.output = !Rest(o.reason).empty();
  return o;
}

apputil::UniqueFd OpenSub(int dir, const std::string& name) {
  // A missing directory, or a link in its place, gives an invalid descriptor, not an error;
  // callers ask Valid() where that matters.
  return apputil::UniqueFd(
      openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string Run::PathOf(const std::string& name) const {
  return apputil::PathJoin(store_path, name);
}

bool Run::Signalled(int ms) const {
  struct pollfd p = {interrupt, POLLIN, 0};
  // The descriptor is polled but not read, so once deploy is told to stop every later call sees it
  // too. A negative descriptor means there is nothing to watch.
  return interrupt >= 0 && poll(&p, 1, ms) > 0;
}

void WarnLog(Run& run, const std::string& why) {
  if (why.empty() || run.log_warned) return;
  run.log_warned = true;
  run.con.Warn("warning: " + apputil::Escaped(run.log.path) + ": " + why);
}

namespace {

// Every way out once a stop step ran ends with the start step of the package then installed;
// when that fails too, the outcome says so and is not a success.
void AfterStop(Run& run, Outcome& o) {
  // An interrupted run gets no start step, and start_ran keeps one that already ran from running
  // twice.
  if (!run.stop_ran || run.start_ran || o.ending == Ending::kInterrupted) return;
  bool interrupted = false;
  const std::string why = Start(run, interrupted);
  if (interrupted) {
    o = Interrupted(run);
  } else if (!why.empty()) {
    o.reason += "\n" + run.app + ": the start step of the package now installed failed too: " + why;
    o.output = true;
    // Only a success is turned into a failure; an ending with a non-zero status keeps its own,
    // with the failed start step added to its reason.
    if (o.Status() == 0) o.ending = Ending::kStopped;
  }
}

Outcome Details(Run& run, Outcome o) {
  o.errors = run.problems;
  o.conffiles_kept = run.conffiles_kept;
  for (const StaleProcess& p : run.stale) o.stale_processes.push_back({p.pid, p.name, p.path});
  if (!run.app.empty()) o.app = run.app;
  if (!run.log.path.empty()) o.log = run.log.path;
  return o;
}

Outcome InstallSteps(Run& run, const std::string& tarball) {
  if (auto e = Lock(run)) return *e;
  auto unpacked = Unpack(run, tarball);
  if (unpacked.error) return *unpacked.error;
  // Must come before `cur` is opened below: undoing a killed run's swap changes which directory
  // carries the application's name.
  if (auto e = MendStore(run)) return *e;
  Unpacked& u = unpacked.value;
  auto verified = Verify(run, tarball, u);
  if (verified.error) return *verified.error;
  Package& p = verified.value;

  apputil::UniqueFd cur = OpenSub(run.store.Get(), run.Cur());
  std::string cur_list;
  const bool cur_has_list = cur.Valid() && ReadFileAt(cur.Get(), "MANIFEST", cur_list);
  Facts f;
  f.same_list = p.has_list && cur_has_list && cur_list == p.list;
  // The test for an empty sha keeps a package without a MANIFEST from matching a record that names
  // no list, which would make "" equal to "" look healthy.
  f.healthy = run.old_record && !p.sha.empty() && run.old_record->manifest_sha256 == p.sha;
  f.force = run.o.force;
  f.installer_running = f.same_list && InstallerRunning();
  f.allow_downgrade = run.o.allow_downgrade;
  f.version = p.version;
  // Without a header in the new MANIFEST this stays "", which Facts reads as no installed package.
  if (p.manifest.has_header && cur.Valid())
    f.installed = PackageVersion(run.store.Get(), run.Cur());
  switch (Decide(f)) {
    // Returns before the installer's lock, the "in progress" record and the stop step, so the
    // running application is left alone.
    case Plan::kUnchanged: {
      Outcome o =
          EndWith(Ending::kUnchanged, run.app + " " + apputil::Escaped(p.version) + " unchanged");
      o.warn = false;
      return o;
    }
    case Plan::kDowngrade:
      return EndWith(Ending::kRefused,
                     run.app + " " + apputil::Escaped(p.version) + " is older than the installed " +
                         apputil::Escaped(f.installed) + "; --allow-downgrade installs it");
    case Plan::kAgain: {
      // The current package's installer runs again, once its tree still holds; else the
      // package's own, verified tree takes its place.
      Stop differs = VerifyTree(cur.Get(), run.PathOf(run.Cur()), p.manifest);
      // `differs` serves as a yes or no here: its Outcome is dropped, and a mismatch leads to a
      // warning and a swap, not to the end of the run.
      if (!differs) differs = VerifyInstaller(cur.Get(), run.PathOf(run.Cur()));
      if (differs) {
        run.con.Warn(run.app + ": the installed copy " + apputil::Escaped(run.PathOf(run.Cur())) +
                     " no longer matches its MANIFEST; the package's own takes its place");
        // Leaves the switch and goes on exactly as for Plan::kNew.
        break;
      }
      // The order matters: a wait that runs out ends the run while the application is still up,
      // and the record says "in progress" before the stop step changes anything.
      if (auto e = WaitInstallerLock(run)) return *e;
      if (auto e = RecordInProgress(run, p.version)) return *e;
      if (auto e = StopInstalled(run, cur.Get(), run.PathOf(run.Cur()))) return *e;
      // False because this run swapped nothing in, so a failure has no swap to undo.
      return Conclude(run, Install(run), false);
    }
    case Plan::kNew:
      break;
  }
  Manifest installed;
  // ParseManifest gives an error when it fails. A list that cannot be parsed counts as empty, so
  // no half-read entry excuses a path from the conflict check.
  if (cur_has_list && ParseManifest(cur_list, installed)) installed = Manifest{};
  if (auto e = CheckConflicts(run, p.manifest, installed)) return *e;
  if (cur.Valid() && cur_has_list) LinkUnchanged(u.dir.Get(), cur.Get(), p.manifest, cur_list);
  if (cur.Valid()) NoteForRollback(run, u.dir.Get(), cur.Get());
  // Has to run before Install, while the host's configuration files are still as the old package
  // and the administrator left them.
  if (p.has_list) run.conffiles = NoteConffiles(p.manifest, installed);
  if (auto e = WaitInstallerLock(run)) return *e;
  if (auto e = RecordInProgress(run, p.version)) return *e;
  if (auto e = StopInstalled(run, cur.Get(), run.PathOf(run.Cur()))) return *e;
  // Comes after StopInstalled, so that the stop step is the one of the package that was running;
  // from here on Cur() names the new package.
  if (auto e = SwapIn(run, u)) return *e;
  return Conclude(run, Install(run), true);
}

Outcome RollbackSteps(Run& run) {
  const std::string& app = run.app;
  if (auto e = Lock(run)) return *e;
  if (auto e = OpenLog(run)) return *e;
  if (auto e = MendStore(run)) return *e;
  if (!IsDir(run.store.Get(), run.Prev())) {
    return Failed(run.PathOf(run.Prev()) + ": no previous package to roll back to");
  }
  apputil::UniqueFd prev = OpenSub(run.store.Get(), run.Prev());
  std::string list;
  if (ReadFileAt(prev.Get(), "MANIFEST", list)) {
    Manifest m;
    if (auto err = ParseManifest(list, m)) {
      return Refused(run.PathOf(run.Prev()) + "/MANIFEST: " + apputil::Escaped(err->Text()));
    }
    if (auto e = VerifyTree(prev.Get(), run.PathOf(run.Prev()), m)) return *e;
  }
  if (auto e = VerifyInstaller(prev.Get(), run.PathOf(run.Prev()))) return *e;
  if (auto e = WaitInstallerLock(run)) return *e;
  if (auto e = RecordInProgress(run, PackageVersion(run.store.Get(), run.Prev()))) return *e;
  if (apputil::UniqueFd installed = OpenSub(run.store.Get(), run.Cur()); installed.Valid()) {
    if (auto e = StopInstalled(run, installed.Get(), run.PathOf(run.Cur()))) return *e;
  }
  // Taken before the exchange, after which Cur() no longer names the newer version;
  // SettleBackConffiles needs its MANIFEST.
  const Manifest newer = NoteBackConffiles(run);
  // The two change places, so a second rollback goes forward again.
  if (auto err = ExchangePackages(run.store.Get(), app, run.work.Get())) {
    return Failed(apputil::Escaped(err->Text()));
  }
  const InstallerRun r = Install(run);
  // None of these three ends exchanges the packages again: the one put back stays the installed
  // one. After a timeout or a stopped installer, AfterStop still runs its start step if a stop
  // step ran.
  if (r.interrupted) return Interrupted(run);
  if (r.timed_out) {
    return EndWith(Ending::kStopped, app + ": the installer did not end within " +
                                         std::to_string(run.o.timeout) + " s");
  }
  if (!r.complete) {
    return EndWith(Ending::kStopped, app + ": the installer stopped (exit status " +
                                         std::to_string(r.status) + "):\n" +
                                         apputil::EscapedLines(r.fatal));
  }
  SettleBackConffiles(run, newer);
  bool interrupted = false;
  std::string sick = Start(run, interrupted);
  // A failed start skips the health check and is itself the reason told. `true` asks for the
  // package's own check, as --health may be meant for another version.
  if (!interrupted && sick.empty()) sick = HealthCheck(run, true, interrupted);
  if (interrupted) return Interrupted(run);
  if (!sick.empty()) {
    return WithOutput(Ending::kRolledBackSick,
                      app + " rolled back to " +
                          apputil::Escaped(PackageVersion(run.store.Get(), run.Cur())) +
                          ", which fails its health check too: " + sick);
  }
  // Reached only when the package started and is healthy; a sick package outranks the installer's
  // errors.
  if (!r.problems.empty()) {
    return EndWith(Ending::kRolledBackWithErrors, app + ": installed with errors:" + ErrorLines(r));
  }
  Outcome o = EndWith(Ending::kRolledBack, app + " installed");
  o.warn = false;
  return o;
}

}  // namespace

Outcome InstallPackage(Run& run, const std::string& tarball) {
  if (geteuid() != 0) return Failed("must run as root");
  struct stat st;
  if (stat(tarball.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failed(apputil::Escaped(tarball) + ": no such file");
  }
  Outcome o = InstallSteps(run, tarball);
  AfterStop(run, o);
  return Details(run, std::move(o));
}

Outcome RollbackApp(Run& run) {
  if (geteuid() != 0) return Failed("must run as root");
  // The name becomes part of paths in the store and the state directory, so it is checked before
  // run.app takes it. With run.app still empty, Finish writes no record.
  if (!ValidApp(run.o.arg))
    return Failed("bad application name '" + apputil::Escaped(run.o.arg) + "'");
  run.app = run.o.arg;
  Outcome o = RollbackSteps(run);
  AfterStop(run, o);
  return Details(run, std::move(o));
}

Outcome RemoveApp(Run& run) {
  if (geteuid() != 0) return Failed("must run as root");
  Outcome o = RemoveSteps(run);
  AfterStop(run, o);
  return Details(run, std::move(o));
}

void Finish(Run& run, Outcome& outcome) {
  if (run.work.Valid()) {
    run.work.Close();
    (void)RemoveTree(run.store.Get(), run.work_name);
  }
  // Without the host lock another run may own the log and the record, so neither is written.
  if (!run.locked || run.app.empty()) return;
  // A run that failed before it could say what it was is recorded as stopped.
  if (outcome.ending == Ending::kFailed) outcome.ending = Ending::kStopped;
  const std::string word(outcome.Word());
  // An unchanged run leaves one line, so that re-runs never rotate away the log of a change.
  const bool unchanged = outcome.ending == Ending::kUnchanged && !run.touched;
  if (std::string why = CloseLog(run.state.Get(), run.app, unchanged, run.con.LastLine(), run.log);
      !why.empty()) {
    run.con.Warn("warning: " + why);
  }
  if (!run.log.path.empty()) outcome.log = run.log.path;
  Record r;
  // Read from the store as it is now: after 1.4 was replaced by 1.5 these are 1.5 and 1.4, after
  // --rollback 1.4 and 1.5.
  r.version = PackageVersion(run.store.Get(), run.Cur());
  r.previous_version = PackageVersion(run.store.Get(), run.Prev());
  r.result = word;
  r.time = UtcStamp();
  // With program output in the reason, the console's last line would be a line of that output;
  // "web failed:\nline 1" is recorded as "deploy: web failed".
  r.message = outcome.output ? "deploy: " + Head(outcome.reason) : run.con.LastLine();
  r.log = run.log.path;
  if (!outcome.stale_processes.empty()) r.stale_processes = StaleJson(outcome);
  for (pid_t g : run.own.groups) {
    // Signal 0 sends nothing and only asks whether the group still has a process; groups that are
    // gone are left out. Two living ones give "812 900".
    if (kill(-g, 0) != 0) continue;
    if (!r.groups.empty()) r.groups += ' ';
    r.groups += std::to_string(g);
  }
  if (word == "installed" || word == "installed with errors" || word == "unchanged") {
    // This hash is what the next run's Facts::healthy compares with. A failed run that touched the
    // host leaves it empty, so the same package is not taken for healthy; one that touched nothing
    // keeps the old hash.
    r.manifest_sha256 = ListSha(run, run.Cur());
  } else if (!run.touched && run.old_record) {
    r.manifest_sha256 = run.old_record->manifest_sha256;
  }
  if (std::string why = run.forget ? "" : WriteRecord(run.state.Get(), run.app, r); !why.empty()) {
    run.con.Warn(why);
  }
  outcome.version = r.version.empty() ? std::nullopt : std::optional<std::string>(r.version);
  outcome.previous_version =
      r.previous_version.empty() ? std::nullopt : std::optional<std::string>(r.previous_version);
  if (!run.log.path.empty()) {
    // Static because openlog keeps the pointer it is given and does not copy the text.
    static std::string ident;
    ident = "deploy[" + run.app + "]";
    openlog(ident.c_str(), 0, LOG_USER);
    // The message goes in as an argument, not as the format, so a '%' in it is logged as it
    // stands.
    syslog(LOG_NOTICE, "%s: %s", word.c_str(), run.con.LastLine().c_str());
    closelog();
  }
}

}  // namespace deploy
