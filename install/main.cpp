#include "install/clean.h"
#include "install/done.h"
#include "install/output.h"
#include "install/run.h"
#include "install/stop.h"
#include "install/uninstall.h"
#include "install/update.h"

int main(int argc, char** argv) {
  install::PrepareProcess();  // standard descriptors and signals, whatever the caller left

  install::Context ctx;
  if (auto err = install::StartUp(argc > 0 ? argv[0] : "", ctx)) install::FatalStop(*err);

  // Problems that would stop the run half way are found before anything is changed.
  if (auto err = install::CheckControlLists(ctx)) install::FatalStop(*err);
  if (auto err = install::CheckUninstallList(ctx)) install::FatalStop(*err);
  if (auto err = install::PrepareWorkDir(install::kWorkDir)) install::FatalStop(*err);
  if (auto err = install::LockRun(ctx)) install::FatalStop(*err);  // one run at a time
  install::RemoveLeftovers(ctx);  // of archives that unfinished runs were writing

  install::kill_processes(ctx);                // stop the application
  install::clean_base_space(ctx);              // save its configuration, remove obsolete paths
  install::update_sys_app(ctx, ctx.base_dir);  // mirror the package tree
  install::update_all_done(ctx);               // scripts, version marker, configuration back

  install::Say("install complete!!!\n");
  return 0;
}
