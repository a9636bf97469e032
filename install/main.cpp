#include <signal.h>
#include <sys/resource.h>

#include "apputil/error.h"
#include "install/backup.h"
#include "install/clean.h"
#include "install/context.h"
#include "install/done.h"
#include "install/output.h"
#include "install/restore.h"
#include "install/stop.h"
#include "install/update.h"

namespace {

// The run ends at the first error, with its line.
void Must(const apputil::Status& status) {
  if (status) install::FatalStop(*status);
}

// Limits inherited from the caller must not stop the run half way: a file-size limit would kill
// it in the middle of a copy (a write past it now fails and is reported like any other), and a
// low limit of open files would fail a deep package. Both soft limits go up to the hard ones.
void LiftLimits() {
  signal(SIGXFSZ, SIG_IGN);
  for (int resource : {RLIMIT_FSIZE, RLIMIT_NOFILE}) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)setrlimit(resource, &limit);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  install::PrepareProcess();  // standard descriptors and signals, whatever the caller left
  LiftLimits();

  install::Context ctx;
  Must(install::StartUp(argc > 0 ? argv[0] : "", ctx));

  // Problems that would stop the run half way are found before anything is changed.
  Must(install::CheckControlLists(ctx));
  Must(ctx.uninstall.Check());
  Must(install::OpenWorkDir(ctx));  // made, or moved aside and made anew when unsafe, and held
  Must(ctx.work.Lock());            // one run at a time
  install::RemoveLeftovers(ctx);    // of archives that unfinished runs were writing or unpacking

  Must(install::kill_processes(ctx));    // stop the application
  install::StartCleaning(ctx);           // the first status
  Must(install::backup_config(ctx));     // save the configuration back_list names
  Must(install::clean_base_space(ctx));  // remove obsolete paths
  apputil::UniqueFd walk_dir;            // where the walk ended, where the scripts may start
  Must(install::update_sys_app(ctx, ctx.base_dir, walk_dir));  // mirror the package tree
  install::update_all_done(ctx, walk_dir.Get());  // scripts, version marker, complete status
  install::restore_config(ctx);                   // the saved configuration back in place

  install::Say("install complete!!!\n");
  return 0;
}
