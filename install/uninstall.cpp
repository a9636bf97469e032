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

apputil::Status UninstallList::Record(const std::string& path) {
  if (!fd_.Valid()) {
    fd_ = apputil::UniqueFd(open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_.Valid()) return Error::Sys("open", path_, errno);
    (void)ftruncate(fd_.Get(), 0);  // the run's first record replaces an earlier run's list
  }
  const int fd = fd_.Get();
  std::string line = path + "\n";
  // Nearly every record goes out whole in one write; only one cut short needs the list's size.
  const ssize_t n = write(fd, line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) return std::nullopt;
  apputil::Errno err = apputil::Errno::Last();
  if (n >= 0 || err == apputil::Errno(EINTR)) {
    const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    struct stat st;
    const off_t before = fstat(fd, &st) == 0 ? st.st_size - static_cast<off_t>(done) : -1;
    err = apputil::WriteAll(fd, std::string_view(line).substr(done));
    if (!err) return std::nullopt;
    // A line cut short (disk full) would name another path: back to the last whole line.
    if (before >= 0) (void)ftruncate(fd, before);
  }
  // The list is still whole, but a later uninstallation will not know this path.
  Say("[Error] " + err.At("record", path).Text() + "\n");
  return std::nullopt;
}

apputil::Errno UninstallList::Flush() const {
  if (!fd_.Valid() || fdatasync(fd_.Get()) == 0) return {};
  return apputil::Errno::Last();
}

apputil::Status UninstallList::Check() const {
  const std::string& file = path_;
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
