// The stop pass, and the package steps (stop, start) it shares with the start pass.

#include <sys/stat.h>

#include "apputil/text.h"
#include "deploy/passes.h"

namespace deploy {

// Returns "" both for a step that succeeded and for a package that has none; otherwise the reason.
// The interrupted flag sets a signal apart from a failure, so callers look at it first.
std::string PackageStep(Run& run, int dir, const std::string& shown, const std::string& name,
                        bool& interrupted) {
  interrupted = false;
  struct stat st;
  // A negative dir, from a package that could not be opened, counts as having no step. Flags of 0
  // follow a symlink, so a link to an executable file will do.
  if (dir < 0 || fstatat(dir, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
      !(st.st_mode & 0111)) {
    return "";
  }
  const std::string path = shown + "/" + name;
  run.con.Say((name == "stop" ? "stopping " : "starting ") + run.app + ": " +
              apputil::Escaped(path));
  // The stop timeout bounds the start step too.
  const Step s = RunStep({path}, run.log.fd.Get(),
                         apputil::Clock::now() + std::chrono::seconds(run.o.stop_timeout),
                         run.interrupt, name == "start");
  WarnLog(run, s.log_error);
  if (s.pid > 0) {
    run.own.sessions.insert(s.pid);
    run.own.groups.insert(s.pid);
  }
  std::string why;
  if (s.interrupted) {
    interrupted = true;
    return "stopped by a signal";
  } else if (!s.error.empty()) {
    return "the " + name + " step cannot be started: " + apputil::Escaped(s.error);
  } else if (s.timed_out) {
    why = "the " + name + " step did not end within " + std::to_string(run.o.stop_timeout) + " s";
  } else if (s.status != 0) {
    why = "the " + name + " step failed (exit status " + std::to_string(s.status) + ")";
  } else {
    return "";
  }
  // Only a timeout or a nonzero exit status gets here, with the step's last output added below the
  // reason.
  return s.tail.empty() ? why : why + ":\n" + apputil::EscapedLines(s.tail);
}

Stop StopInstalled(Run& run, int dir, const std::string& shown) {
  bool interrupted = false;
  // Once set, this stays set through a second call with no package directory.
  run.stop_ran = run.stop_ran || dir >= 0;
  run.start_ran = false;
  const std::string why = PackageStep(run, dir, shown, "stop", interrupted);
  if (interrupted) return Interrupted(run);
  if (!why.empty()) run.con.Warn(run.app + ": " + why + "; going on");
  return std::nullopt;
}

}  // namespace deploy
