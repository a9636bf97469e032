#include "install/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "install/output.h"

namespace install {

using apputil::Error;
using apputil::Status;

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
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      mkdir(path.c_str(), 0755);
      return std::nullopt;
    }
    return Error::Sys("lstat", path, errno);
  }
  auto unsafe = [&](const char* why) { return Error{"check work directory", path, why}; };
  if (S_ISLNK(st.st_mode)) return unsafe("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe("not a directory");
  if (st.st_uid != geteuid()) return unsafe("owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return unsafe("writable by group or others");
  return std::nullopt;
}

}  // namespace install
