#include "install/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/path.h"
#include "install/output.h"

namespace install {

using apputil::FileAt;
using apputil::NewFile;

using apputil::Error;

UninstallList::UninstallList(std::string path)
    : path_(std::move(path)), dir_path_(apputil::PathDir(path_)), name_(apputil::PathBase(path_)) {}

apputil::Status UninstallList::Record(const std::string& path) {
  if (!list_.Valid() && !fd_.Valid()) {
    apputil::Result<apputil::UniqueFd> dir =
        apputil::OpenAt(AT_FDCWD, dir_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir.Ok()) return dir.error.At("open", path_);
    dir_ = std::move(dir.value);
    apputil::Result<NewFile, apputil::Status> made =
        NewFile::Make(FileAt{dir_.Get(), name_, path_}, 0644);
    if (!made.Ok()) return Error{"open", path_, made.error ? made.error->reason : ""};
    list_ = std::move(made.value);
  }
  const int fd = list_.Valid() ? list_.Fd() : fd_.Get();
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
    if (before >= 0) {
      (void)ftruncate(fd, before);
      (void)lseek(fd, before, SEEK_SET);
    }
  }
  // The list is still whole, but a later uninstallation will not know this path.
  Say("[Error] " + err.At("record", path).Text() + "\n");
  return std::nullopt;
}

apputil::Status UninstallList::Commit() {
  if (!list_.Valid()) return std::nullopt;
  const FileAt at{dir_.Get(), name_, path_};
  if (apputil::Errno e = list_.Flush()) return e.At("sync", path_);
  if (auto err = list_.Place(at)) return err;
  list_ = NewFile();
  if (fsync(dir_.Get()) != 0) return Error::Sys("sync", dir_path_, errno);
  // A record after this one goes to the list in place.
  apputil::Result<apputil::UniqueFd> placed =
      apputil::OpenAt(dir_.Get(), name_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (!placed.Ok()) return placed.error.At("open", path_);
  fd_ = std::move(placed.value);
  return std::nullopt;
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
