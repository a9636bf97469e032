#include "apputil/error.h"
#include "install/backup.h"
#include "install/clean.h"
#include "install/context.h"
#include "install/done.h"
#include "install/output.h"
#include "install/stop.h"
#include "install/update.h"

namespace {

// The run ends at the first error, with its line.
void Must(const apputil::Status& status) {
  if (status) install::FatalStop(*status);
}

}  // namespace

int main(int argc, char** argv) {
  install::PrepareProcess();  // standard descriptors and signals, whatever the caller left

  install::Context ctx;
  Must(install::StartUp(argc > 0 ? argv[0] : "", ctx));

  // Problems that would stop the run half way are found before anything is changed.
  Must(install::CheckControlLists(ctx));
  Must(ctx.uninstall.Check());
  Must(install::OpenWorkDir(ctx));  // made, or moved aside and made anew when unsafe, and held
  Must(ctx.work.Lock());            // one run at a time
  install::RemoveLeftovers(ctx);    // of archives that unfinished runs were writing or unpacking

  Must(install::kill_processes(ctx));    // stop the application
  Must(install::clean_base_space(ctx));  // save its configuration, remove obsolete paths
  Must(install::update_sys_app(ctx, ctx.base_dir));  // mirror the package tree
  install::update_all_done(ctx);                     // scripts, version marker, configuration back

  install::Say("install complete!!!\n");
  return 0;
}
