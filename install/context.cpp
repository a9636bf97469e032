#include "install/context.h"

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

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/path.h"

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
  ctx.base_dir = dir;
  ctx.base_len = dir.size();
  ctx.app_name = apputil::PathBase(dir);
  ctx.work_dir = kWorkDir;
  ctx.lock_file = ctx.work_dir + "/lock";
  ctx.backup_file = ctx.work_dir + "/app-config-" + ctx.app_name + ".bz2";
  ctx.json_file = ctx.work_dir + "/json-" + ctx.app_name;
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
  const std::string& lock = ctx.lock_file;
  apputil::UniqueFd fd(open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::nullopt;  // no work directory
    return Error::Sys("lock", lock, errno);
  }
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error{"lock", lock, "another run is in progress"};
    return Error::Sys("lock", lock, errno);
  }
  struct stat st;
  if (fstat(fd.Get(), &st) == 0 && (st.st_mode & 07777) != 0600) (void)fchmod(fd.Get(), 0600);
  ctx.run_lock = std::move(fd);
  return std::nullopt;
}

void RemoveLeftovers(const Context& ctx) {
  const apputil::Dir dir = apputil::Dir::Open(AT_FDCWD, ctx.work_dir);
  std::vector<apputil::DirEntry> entries;
  if (!dir.Valid() || dir.List(entries) != 0) return;
  const std::string prefix = apputil::PathBase(ctx.backup_file) + "-";
  for (const apputil::DirEntry& e : entries) {
    std::string_view name = e.name;
    if (name.size() != prefix.size() + 14 || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view stamp = name.substr(prefix.size());
    if (std::all_of(stamp.begin(), stamp.end(), [](unsigned char c) { return std::isdigit(c); }))
      unlinkat(dir.Get(), e.name.c_str(), 0);
  }
}

}  // namespace install
