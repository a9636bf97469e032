#include "install/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/path.h"
#include "install/output.h"
#include "install/safe_copy.h"
#include "install/uninstall.h"

namespace install {

using apputil::Error;
using apputil::Status;

namespace {

enum class Kind { kDir, kLink, kOther };

struct Entry {
  std::string name;
  Kind kind;
  mode_t mode;  // permission bits, for directories
};

mode_t Umask() {
  static const mode_t mask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

// The entries of `dir` sorted by name, with their kinds as the listing shows them (links are
// not followed).
Status List(const std::string& dir, std::vector<Entry>& out) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", dir, errno);
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return Error::Sys("open", dir, e);
  }
  apputil::UniqueDir stream(d);
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), Kind::kOther, 0};
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
      entry.kind = S_ISDIR(st.st_mode)   ? Kind::kDir
                   : S_ISLNK(st.st_mode) ? Kind::kLink
                                         : Kind::kOther;
      entry.mode = st.st_mode & 07777;
    } else if (e->d_type == DT_LNK) {
      entry.kind = Kind::kLink;
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  if (errno != 0) return Error::Sys("readdir", dir, errno);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return std::nullopt;
}

// Creates `path` and its missing parents with mode 0755.
void MkdirAll(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) return;
  std::string parent = apputil::PathDir(path);
  if (parent == path) return;
  MkdirAll(parent);
  mkdir(path.c_str(), 0755);
}

// Makes the sub-directory `name` in the working directory, with the package directory's bits.
void MakeDir(const std::string& name, mode_t mode) {
  if (apputil::Exists("./" + name)) return;
  if (!(mode & (S_ISUID | S_ISGID))) {
    mkdir(name.c_str(), mode);
    return;
  }
  // mkdir leaves out set-user-ID and set-group-ID, so chmod adds them. The directory is made
  // under a temporary name and takes its own once it has all its bits: a run cut short in between
  // must not leave it without them, as a re-run keeps an existing directory's mode. A (then
  // empty) directory of that name left by such a run within the same second is made anew.
  const std::string tmp = apputil::Getnewfile(name);
  if (mkdir(tmp.c_str(), mode) != 0 &&
      (errno != EEXIST || rmdir(tmp.c_str()) != 0 || mkdir(tmp.c_str(), mode) != 0))
    return;
  if (chmod(tmp.c_str(), mode & ~Umask()) == 0 &&
      (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0 ||
       (errno == EINVAL && !apputil::Exists("./" + name) &&
        rename(tmp.c_str(), name.c_str()) == 0)))
    return;
  rmdir(tmp.c_str());
}

// Replaces whatever is at `name` in the working directory by a link holding `text`. A link that
// already holds it is left alone; any other file or link is replaced in one step by renaming a
// new link over it, so the name never goes missing.
Status PlaceLink(const std::string& text, const std::string& name) {
  struct stat st;
  if (lstat(name.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      std::string old(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = readlink(name.c_str(), old.data(), old.size());
      if (n >= 0 && static_cast<size_t>(n) == text.size() && old.compare(0, text.size(), text) == 0)
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
      rmdir(name.c_str());
    } else {
      std::string tmp = apputil::Getnewfile(name);
      unlink(tmp.c_str());
      if (symlink(text.c_str(), tmp.c_str()) == 0) {
        if (rename(tmp.c_str(), name.c_str()) == 0) return std::nullopt;
        unlink(tmp.c_str());
      }
    }
  }
  if (symlink(text.c_str(), name.c_str()) != 0) return Error::Sys("symlink", name, errno);
  return std::nullopt;
}

Status ReadLinkText(const std::string& path, std::string& text) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::Sys("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      text.assign(buf.data(), static_cast<size_t>(n));
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string CantUpdate(const std::string& src, const std::string& dst) {
  return "[Error] can't update " + src + " -> " + dst + "\n";
}

}  // namespace

void update_sys_app(Context& ctx, const std::string& dir) {
  ctx.loger.Step = "update sys app";
  std::vector<Entry> entries;
  if (auto err = List(dir, entries)) {
    Say("[Error] update " + dir + " -> " + err->Text() + " \n");
    return;
  }
  std::string target_dir = dir.size() > ctx.base_len ? dir.substr(ctx.base_len) : "/";

  for (const Entry& e : entries) {
    const std::string src = apputil::PathJoin(dir, e.name);
    const std::string dst = apputil::PathJoin(target_dir, e.name);
    switch (e.kind) {
      case Kind::kDir:
        // A target directory that cannot be entered gets nothing: the new directory would
        // otherwise land wherever the walk happened to be.
        if (apputil::Exists(target_dir) && chdir(target_dir.c_str()) == 0) MakeDir(e.name, e.mode);
        update_sys_app(ctx, src);
        break;

      case Kind::kLink: {
        if (!apputil::Exists(target_dir)) MkdirAll(target_dir);
        std::string text;
        if (ReadLinkText(src, text) || chdir(target_dir.c_str()) != 0 || PlaceLink(text, e.name)) {
          Say(CantUpdate(src, dst));
          break;
        }
        Say("[OK] linked " + text + " -> " + dst + "\n");
        break;
      }

      case Kind::kOther: {
        if (target_dir == "/") break;  // the package's own control files
        std::string said;
        // The uninstall list holds one path per line: a line break in the name, or in the name
        // of a directory above it, would add a line naming some other path.
        if (dst.find('\n') != std::string::npos || safe_copy(dst, src)) {
          said = CantUpdate(src, dst);
        } else {
          record_install_file(ctx, dst);
          ++ctx.loger.Now;
          said = "[OK] update " + src + " -> " + dst + "\n";
        }
        // Nothing happens between the message and the status document: one write for both.
        write_json_tofile(ctx, said);
        break;
      }
    }
  }
}

}  // namespace install
