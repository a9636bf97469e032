#include "install/done.h"

#include <unistd.h>

#include "apputil/command.h"
#include "apputil/fs.h"
#include "install/output.h"

namespace install {

void update_all_done(Context& ctx) {
  ctx.loger.Now = ctx.loger.Total;
  ctx.loger.Complete = 1;

  for (const char* name : {"install.sh", "makeinstall"}) {
    const std::string script = ctx.Control(name);
    if (!apputil::Exists(script)) continue;
    const std::string out = apputil::Mexecv({script});
    Say("[OK] exec " + script + "\n Output:\n" + out + "\n");
  }

  // "complete" and the version marker must not outlive the files they vouch for.
  sync();
  (void)apputil::Touch(ctx.version_file);
  write_json_tofile(ctx);

  if (apputil::Exists(ctx.backup_file)) {
    apputil::Mexecv({"tar", "-xf", ctx.backup_file, "-C", "/"});
    sync();
    unlink(ctx.backup_file.c_str());
  }
}

}  // namespace install
