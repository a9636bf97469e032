// The commit pass: the installer run judged; the new package kept, or rolled back.

#include "apputil/text.h"
#include "deploy/passes.h"
#include "deploy/store.h"

namespace deploy {

namespace {

// A problem line of the run, and when a script failed, its last lines of output after it.
std::string WithTail(const InstallerRun& r, const std::string& problem) {
  std::string shown = apputil::Escaped(problem);
  auto t = r.script_tails.find(problem);
  if (t != r.script_tails.end() && !t->second.empty()) {
    shown += '\n';
    shown += apputil::EscapedLines(t->second);
  }
  return shown;
}

}  // namespace

std::string ErrorLines(const InstallerRun& r) {
  std::string lines;
  for (const auto& p : r.problems) {
    lines += '\n';
    lines += WithTail(r, p);
  }
  return lines;
}

Outcome Conclude(Run& run, const InstallerRun& r, bool swapped) {
  const std::string& app = run.app;
  if (r.interrupted) return Interrupted(run);
  if (!r.complete && !r.changed && !r.timed_out) {
    if (swapped) {
      if (auto end = RestoreStore(run)) return *end;
    }
    // "As it was" only once the start step of the package installed again ran.
    const std::string stopped = app + ": the installer stopped (exit status " +
                                std::to_string(r.status) + ") before changing anything; ";
    bool interrupted = false;
    const std::string why = Start(run, interrupted);
    if (interrupted) return Interrupted(run);
    const std::string fatal = apputil::EscapedLines(r.fatal);
    if (!why.empty()) {
      return EndWith(Ending::kStopped, stopped + app + " is back but its start step failed: " +
                                           why + "\nthe installer said:\n" + fatal);
    }
    return EndWith(Ending::kStopped, stopped + app + " is as it was:\n" + fatal);
  }
  std::string reason;
  bool sick = false;  // the start step or the health check failed
  if (r.timed_out) {
    reason = "the installer did not end within " + std::to_string(run.o.timeout) + " s";
  } else if (!r.complete) {
    reason = "the installer stopped (exit status " + std::to_string(r.status) +
             "): " + apputil::EscapedLines(r.fatal);
  } else if (!r.problems.empty() && run.o.strict) {
    reason = "the run printed error lines (--strict): " + WithTail(r, r.problems.front());
  } else {
    DecideConffiles(run);
    bool interrupted = false;
    reason = Start(run, interrupted);
    if (!interrupted && reason.empty()) reason = HealthCheck(run, false, interrupted);
    if (interrupted) return Interrupted(run);
    sick = !reason.empty();
    if (reason.empty()) reason = FindStaleCode(run);
  }
  if (!reason.empty()) {
    // A first install has nothing to roll back to: it goes again.
    if (swapped && sick && !IsDir(run.store.Get(), run.Prev())) return RemoveAgain(run, reason);
    if (swapped) return RollBack(run, reason);
    return WithOutput(Ending::kStopped, app + ": " + reason);
  }
  (void)RemoveTree(run.work.Get(), "older");
  if (!r.problems.empty()) {
    return EndWith(Ending::kInstalledWithErrors, app + ": installed with errors:" + ErrorLines(r));
  }
  Outcome o = EndWith(Ending::kInstalled, app + " installed");
  o.warn = false;
  return o;
}

}  // namespace deploy
