#include "deploy/stale.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "deploy/store.h"

namespace deploy {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// `text` without the kernel's " (deleted)" mark; `deleted` says whether it had it.
std::string Unmarked(std::string text, bool& deleted) {
  deleted = text.ends_with(kDeleted);
  if (deleted) text.resize(text.size() - kDeleted.size());
  return text;
}

// True when the file at `path` is not the one with device `dev` and inode `ino`.
bool NotAt(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino;
}

}  // namespace

std::vector<StaleProcess> FindStale(const std::set<std::string>& paths) {
  std::vector<StaleProcess> out;
  if (paths.empty()) return out;
  std::vector<pid_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid > 0 && *end == 0 && pid != getpid()) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> found;
    apputil::Result<std::string> link = apputil::ReadLinkAt(AT_FDCWD, (proc + "/exe").c_str());
    const std::string& exe = link.value;
    if (link.Ok()) {
      bool deleted = false;
      const std::string path = Unmarked(exe, deleted);
      struct stat st;
      if (paths.count(path) && (deleted || (stat((proc + "/exe").c_str(), &st) == 0 &&
                                            NotAt(path, st.st_dev, st.st_ino)))) {
        found.insert(path);
      }
    }
    std::string maps;
    if (ReadFileAt(AT_FDCWD, proc + "/maps", maps)) {
      std::istringstream in(maps);
      std::string line;
      while (std::getline(in, line)) {
        // address perms offset dev inode path
        std::istringstream f(line);
        std::string addr, perms, offset, dev, inode;
        f >> addr >> perms >> offset >> dev >> inode;
        std::string rest;
        std::getline(f, rest);
        const size_t at = rest.find('/');
        if (at == std::string::npos) continue;
        bool deleted = false;
        const std::string path = Unmarked(rest.substr(at), deleted);
        if (!paths.count(path) || found.count(path)) continue;
        if (deleted) found.insert(path);
      }
    }
    std::string name;
    if (!found.empty() && ReadFileAt(AT_FDCWD, proc + "/comm", name)) {
      if (name.ends_with('\n')) name.pop_back();
    }
    for (const std::string& path : found) out.push_back({pid, name, path});
  }
  return out;
}

}  // namespace deploy
