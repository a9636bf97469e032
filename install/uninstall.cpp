#include "install/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/fd.h"
#include "apputil/path.h"
#include "install/output.h"

namespace install {

using apputil::Error;

long record_install_file(Context& ctx, const std::string& path) {
  apputil::UniqueFd fd(
      open(ctx.uninstall_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) FatalStop(Error::Sys("open", ctx.uninstall_file, errno));
  if (ctx.first_record) {
    (void)ftruncate(fd.Get(), 0);
    ctx.first_record = false;
  }
  std::string line = path + "\n";
  struct stat st;
  const off_t before = fstat(fd.Get(), &st) == 0 ? st.st_size : -1;
  if (apputil::WriteAll(fd.Get(), line) == 0) return static_cast<long>(line.size());
  // A line cut short (disk full) would name another path: back to the last whole line.
  if (before >= 0) (void)ftruncate(fd.Get(), before);
  return 0;
}

apputil::Status CheckUninstallList(const Context& ctx) {
  const std::string& file = ctx.uninstall_file;
  apputil::UniqueFd fd(open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.Valid()) return std::nullopt;
  if (errno != ENOENT) return Error::Sys("open", file, errno);
  // Missing: it can be created when its directory exists and may be written.
  std::string dir = apputil::PathDir(file);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return Error::Sys("open", file, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Sys("open", file, ENOTDIR);
  if (access(dir.c_str(), W_OK | X_OK) != 0) return Error::Sys("open", file, errno);
  return std::nullopt;
}

}  // namespace install
