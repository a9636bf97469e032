// The check pass: the health check and code left running from replaced files.

#include <sys/stat.h>

#include "apputil/package.h"
#include "apputil/text.h"
#include "deploy/passes.h"
#include "deploy/store.h"

namespace deploy {

// Returns the escaped reason for a failed check, or an empty string when it passed or there was
// nothing to run. Conclude looks at interrupted before the text, so both ways out set it. The
// command from the options comes first unless own is true; then the package's own health file is
// used.
std::string HealthCheck(Run& run, bool own, bool& interrupted) {
  std::vector<std::string> argv;
  if (!run.o.health.empty() && !own) {
    argv = {"/bin/sh", "-c", run.o.health};
    run.con.Say("checking health: sh -c " + apputil::Escaped(run.o.health));
  } else {
    apputil::UniqueFd cur = OpenSub(run.store.Get(), run.Cur());
    struct stat st;
    // A health file without an execute bit, such as mode 0644, counts as no check and not as a
    // failure.
    if (!cur.Valid() || fstatat(cur.Get(), "health", &st, 0) != 0 || !S_ISREG(st.st_mode) ||
        !(st.st_mode & 0111)) {
      interrupted = false;
      return "";
    }
    argv = {run.PathOf(run.Cur()) + "/health"};
    run.con.Say("checking health: " + apputil::Escaped(argv[0]));
  }
  const Health h = CheckHealth(argv, run.log.fd.Get(), run.o.health_timeout, run.o.health_interval,
                               run.interrupt);
  WarnLog(run, h.log_error);
  interrupted = h.interrupted;
  return h.ok ? "" : apputil::EscapedLines(h.why);
}

// Gathers the paths shipped by the current, previous and older packages and looks for processes
// still running code from them. What counts is kept in run.stale and warned of in either case; a
// reason is returned only with --strict, and Conclude then rolls back.
std::string FindStaleCode(Run& run) {
  std::set<std::string> paths;
  for (int dir : {run.store.Get(), run.work.Get()}) {
    apputil::UniqueFd pkg = OpenSub(dir, dir == run.store.Get() ? run.Prev() : "older");
    if (dir == run.store.Get()) {
      apputil::UniqueFd cur = OpenSub(run.store.Get(), run.Cur());
      for (const std::string& rel : apputil::ShippedPaths(cur.Get())) paths.insert("/" + rel);
    }
    if (!pkg.Valid()) continue;
    for (const std::string& rel : apputil::ShippedPaths(pkg.Get())) paths.insert("/" + rel);
  }
  // Only the application's own processes count; any other account's are told.
  StaleFound found = FindStale(paths, run.own);
  for (const StaleProcess& p : found.warned) run.con.Warn(StaleWarning(p));
  run.stale = std::move(found.counted);
  std::string first;
  for (const StaleProcess& p : run.stale) {
    const std::string line = StaleLine(p);
    run.con.Warn(line);
    if (first.empty()) first = line;
  }
  if (!run.o.strict || first.empty()) return "";
  return "processes run replaced code (--strict): " + first;
}

}  // namespace deploy
