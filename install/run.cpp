#include "install/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <vector>

#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "install/output.h"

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
      dup2(null, fd);
      close(null);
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
  ctx.base_dir = dir;
  ctx.base_len = dir.size();
  ctx.app_name = apputil::PathBase(dir);
  ctx.backup_file = std::string(kWorkDir) + "/app-config-" + ctx.app_name + ".bz2";
  ctx.json_file = std::string(kWorkDir) + "/json-" + ctx.app_name;
  ctx.uninstall_file = "/usr/local/uninstall/" + ctx.app_name;
  ctx.version_file = "/usr/local/version/" + ctx.app_name;
  ctx.service_script = "/etc/init.d/" + ctx.app_name;
  ctx.loger = Loger{};
  ctx.loger.Total = apputil::Gettotal(dir);
  ctx.first_record = true;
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

void write_json_tofile(const Context& ctx, std::string_view said) {
  std::string doc = StatusDocument(ctx.loger);
  std::string out;
  out.reserve(said.size() + doc.size() + 2);
  out.append(said).append(doc).append(" \n");
  Say(out);
  // Written over the old document, then cut to length: the same bytes as emptying the file
  // first, but a file emptied and rewritten at every package file makes some file systems (ext4)
  // wait for a disk write each time, and readers never find it empty.
  apputil::UniqueFd fd(
      open(ctx.json_file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Valid()) return;
  size_t done = 0;
  while (done < doc.size()) {
    ssize_t n = pwrite(fd.Get(), doc.data() + done, doc.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  (void)ftruncate(fd.Get(), static_cast<off_t>(done));
}

Status PrepareWorkDir(const std::string& path) {
  // Made first, then looked at: whoever made it in between is seen by the checks below.
  mkdir(path.c_str(), 0755);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;  // could not be made; nothing there to trust
    return Error::Sys("lstat", path, errno);
  }
  auto unsafe = [&](const char* why) { return Error{"check work directory", path, why}; };
  if (S_ISLNK(st.st_mode)) return unsafe("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe("not a directory");
  if (st.st_uid != geteuid()) return unsafe("owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return unsafe("writable by group or others");
  return std::nullopt;
}

Status LockRun(Context& ctx) {
  // Readable by root alone: whoever can open the file can hold the lock and stop every run.
  apputil::UniqueFd fd(open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::nullopt;  // no work directory
    return Error::Sys("lock", kLockFile, errno);
  }
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error{"lock", kLockFile, "another run is in progress"};
    return Error::Sys("lock", kLockFile, errno);
  }
  struct stat st;
  if (fstat(fd.Get(), &st) == 0 && (st.st_mode & 07777) != 0600) (void)fchmod(fd.Get(), 0600);
  ctx.run_lock = std::move(fd);
  return std::nullopt;
}

void RemoveLeftovers(const Context& ctx) {
  apputil::UniqueFd dir(open(kWorkDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return;
  apputil::UniqueDir list(fdopendir(dup(dir.Get())));
  if (!list) return;
  const std::string prefix = apputil::PathBase(ctx.backup_file) + "-";
  std::vector<std::string> leftovers;
  while (struct dirent* e = readdir(list.Get())) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 14 || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view stamp = name.substr(prefix.size());
    if (std::all_of(stamp.begin(), stamp.end(), [](unsigned char c) { return std::isdigit(c); }))
      leftovers.emplace_back(name);
  }
  for (const std::string& name : leftovers) unlinkat(dir.Get(), name.c_str(), 0);
}

}  // namespace install
