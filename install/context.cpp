#include "install/context.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "apputil/paths.h"

namespace install {

using apputil::Error;
using apputil::Status;

void PrepareProcess() {
  // A closed standard descriptor would be taken by the next file or pipe opened: messages would
  // land in it, or a child's output would be lost.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);  // the lowest free number: fd
    if (null >= 0 && null != fd) {
      apputil::UniqueFd moved(null);
      dup2(moved.Get(), fd);
    }
  }
  // A reader that goes away must not stop an installation half way.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
}

std::string Context::Control(const char* name) const { return apputil::PathJoin(base_dir, name); }

Status StartUp(const std::string& argv0, Context& ctx) {
  std::string dir = apputil::PathDir(argv0);
  if (dir.front() != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return Error::Sys("getwd", ".", errno);
    dir = apputil::PathJoin(cwd, dir);
  }
  ctx.umask = apputil::Umask();
  ctx.base_dir = dir;
  ctx.base_len = dir.size();
  ctx.app_name = apputil::PathBase(dir);
  ctx.backup_name = "app-config-" + ctx.app_name + ".bz2";
  ctx.backup_file = std::string(kWorkDir) + "/" + ctx.backup_name;
  ctx.json_name = apputil::StatusName(ctx.app_name);
  ctx.uninstall = UninstallList(apputil::UninstallListPath(ctx.app_name));
  ctx.version_file = apputil::VersionFilePath(ctx.app_name);
  ctx.service_script = apputil::ServiceScriptPath(ctx.app_name);
  ctx.loger = Loger{};
  ctx.loger.Total = apputil::Gettotal(dir);
  return std::nullopt;
}

Status CheckControlLists(const Context& ctx) {
  for (const char* name : {"kill_list", "back_list", "remove_list"}) {
    const std::string list = ctx.Control(name);
    if (!apputil::Exists(list)) continue;
    // O_NONBLOCK: a named pipe must not hold the run before it starts.
    apputil::UniqueFd fd(open(list.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return Error::Sys("open", list, errno);
  }
  return std::nullopt;
}

Status OpenWorkDir(Context& ctx, const std::string& path) {
  if (auto err = WorkDir::Open(path, ctx.work)) return err;
  ctx.backup_file = ctx.work.PathOf(ctx.backup_name);
  ctx.status = StatusFile(ctx.work.Fd(), ctx.json_name);
  return std::nullopt;
}

}  // namespace install
