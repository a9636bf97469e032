#include "install/done.h"

#include <unistd.h>

#include "apputil/command.h"
#include "apputil/fs.h"
#include "install/backup.h"
#include "install/output.h"

namespace install {

void update_all_done(Context& ctx) {
  ctx.loger.Now = ctx.loger.Total;
  ctx.loger.Complete = 1;

  for (const char* name : {"install.sh", "makeinstall"}) {
    const std::string script = ctx.Control(name);
    if (!apputil::Exists(script)) continue;
    const apputil::Captured run = apputil::Capture({script});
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
