#include "deploy/conffiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "apputil/dir.h"
#include "apputil/error.h"
#include "apputil/fd.h"
#include "apputil/path.h"
#include "deploy/store.h"

namespace deploy {

namespace {

using apputil::UniqueFd;

std::map<std::string, std::string> FileSums(const Manifest& m) {
  std::map<std::string, std::string> out;
  for (const auto& e : m.entries) {
    if (e.kind == 'f') out[e.path] = e.sha256;
  }
  return out;
}

// `bytes` as `name` below the directory `dir`: a temporary name, flushed, renamed, the directory
// flushed. The mode is `mode`; the owner is the one of the file it replaces, if any. "" or why not.
std::string WriteAtomically(int dir, const std::string& name, const std::string& bytes, mode_t mode,
                            const std::string& shown) {
  struct stat was;
  const bool had =
      fstatat(dir, name.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(was.st_mode);
  const std::string tmp = "." + name + ".deploy-new";
  (void)unlinkat(dir, tmp.c_str(), 0);
  UniqueFd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return apputil::Error::Sys("create", shown, errno).Text();
  apputil::Errno err = apputil::WriteAll(fd.Get(), bytes);
  if (!err && (fchmod(fd.Get(), mode & 07777) != 0 ||
               (had && fchown(fd.Get(), was.st_uid, was.st_gid) != 0) || fsync(fd.Get()) != 0))
    err = apputil::Errno::Last();
  if (err) {
    const std::string why = err.At("write", shown).Text();
    (void)unlinkat(dir, tmp.c_str(), 0);
    return why;
  }
  if (renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const std::string why = apputil::Error::Sys("rename", shown, errno).Text();
    (void)unlinkat(dir, tmp.c_str(), 0);
    return why;
  }
  (void)fsync(dir);
  return "";
}

}  // namespace

std::vector<Conffile> NoteConffiles(const Manifest& fresh, const Manifest& installed) {
  const auto now = FileSums(fresh);
  const auto before = FileSums(installed);
  std::vector<Conffile> out;
  for (const auto& e : fresh.entries) {
    if (e.kind != 'c') continue;
    auto n = now.find(e.path);
    if (n == now.end()) continue;
    Conffile c;
    c.rel = e.path;
    c.new_sha = n->second;
    if (auto b = before.find(e.path); b != before.end()) c.old_sha = b->second;
    const std::string path = "/" + e.path;
    UniqueFd parent = std::move(apputil::OpenDirSafely(AT_FDCWD, apputil::PathDir(path)).value);
    if (parent.Valid() && ReadFileAt(parent.Get(), apputil::PathBase(path), c.host_bytes)) {
      c.host_sha = Sha256Hex(c.host_bytes);
    } else {
      c.host_bytes.clear();
    }
    out.push_back(std::move(c));
  }
  return out;
}

ConffileOutcome ApplyConffiles(std::vector<Conffile>& files, int pkg) {
  ConffileOutcome out;
  for (Conffile& c : files) {
    // Nothing to decide: the host has none, the vendor changed nothing, or both agree.
    if (c.host_sha.empty() || c.new_sha == c.old_sha || c.host_sha == c.new_sha) continue;
    const bool host_changed = c.host_sha != c.old_sha;
    const std::string path = "/" + c.rel;
    UniqueFd src(openat(pkg, c.rel.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    std::string bytes;
    if (!src.Valid() || fstat(src.Get(), &st) != 0 || !ReadFileAt(pkg, c.rel, bytes) ||
        Sha256Hex(bytes) != c.new_sha) {
      out.failed.push_back("read the package's " + path + ": it is not the listed file");
      continue;
    }
    UniqueFd parent = std::move(apputil::OpenDirSafely(AT_FDCWD, apputil::PathDir(path)).value);
    if (!parent.Valid()) {
      out.failed.push_back(apputil::Error::Sys("open", apputil::PathDir(path), errno).Text());
      continue;
    }
    const std::string base = apputil::PathBase(path);
    if (!host_changed) {
      if (std::string why = WriteAtomically(parent.Get(), base, bytes, st.st_mode, path);
          !why.empty()) {
        out.failed.push_back(why);
        continue;
      }
      c.replaced = true;
      out.said.push_back("took the package's new " + path + " (the local one was unchanged)");
    } else {
      const std::string dist = base + ".dist";
      if (std::string why = WriteAtomically(parent.Get(), dist, bytes, st.st_mode, path + ".dist");
          !why.empty()) {
        out.failed.push_back(why);
        continue;
      }
      c.dist = true;
      out.kept.push_back(path);
      out.said.push_back("kept the local " + path + "; the package's version is " + path + ".dist");
    }
  }
  return out;
}

void UndoConffiles(const std::vector<Conffile>& files) {
  for (const Conffile& c : files) {
    if (!c.replaced && !c.dist) continue;
    const std::string path = "/" + c.rel;
    UniqueFd parent = std::move(apputil::OpenDirSafely(AT_FDCWD, apputil::PathDir(path)).value);
    if (!parent.Valid()) continue;
    const std::string base = apputil::PathBase(path);
    if (c.dist) (void)unlinkat(parent.Get(), (base + ".dist").c_str(), 0);
    struct stat st;
    if (c.replaced && fstatat(parent.Get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      (void)WriteAtomically(parent.Get(), base, c.host_bytes, st.st_mode, path);
    }
  }
}

}  // namespace deploy
