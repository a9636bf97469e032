#include "install/done.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apputil/command.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "install/backup.h"
#include "install/output.h"

namespace install {

namespace {

// The scripts run as root: a directory that another user can write, or owns, could hand them
// that user's modules and files. They start in `dir` (where the walk ended; without one, where
// the installer was started) only when it is closed to everyone else, else in "/".
void EnterScriptsDir(int dir) {
  apputil::UniqueFd here;
  if (dir < 0) {
    here = apputil::UniqueFd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    dir = here.Get();
  }
  struct stat st;
  if (dir >= 0 && fstat(dir, &st) == 0 && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH)) &&
      fchdir(dir) == 0)
    return;
  (void)chdir("/");
}

}  // namespace

void update_all_done(Context& ctx, int walk_dir) {
  ctx.loger.Now = ctx.loger.Total;
  ctx.loger.Complete = 1;

  EnterScriptsDir(walk_dir);

  for (const char* name : {"install.sh", "makeinstall"}) {
    const std::string script = ctx.Control(name);
    if (!apputil::Exists(script)) continue;
    // Their standard error is the installer's: a script's complaint reaches whoever ran it.
    const apputil::Captured run = apputil::Capture({script}, -1, -1, STDERR_FILENO);
    const std::string shown = apputil::Shown(script);
    std::string said = "[OK] exec " + shown + "\n Output:\n" + run.out + "\n";
    if (std::string why = apputil::Failure(run); !why.empty())
      said += "[Error] exec " + shown + ": " + why + "\n";
    Say(said);
  }

  // "complete" and the version marker must not outlive the files they vouch for.
  sync();
  (void)apputil::Touch(ctx.version_file);
  write_json_tofile(ctx);
  restore_config(ctx);
}

}  // namespace install
