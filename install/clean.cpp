#include "install/clean.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "apputil/command.h"
#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/listfile.h"
#include "install/output.h"
#include "install/uninstall.h"

namespace install {

namespace {

using apputil::UniqueFd;

// The paths a pattern names, or the pattern itself when it names nothing.
void Expand(const std::string& pattern, std::vector<std::string>& out) {
  glob_t g{};
  if (glob(pattern.c_str(), GLOB_NOCHECK, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  } else {
    out.push_back(pattern);
  }
  globfree(&g);
}

// Removes `entry` (a file, a link or an empty directory) where it lies, reaching it without
// passing a symbolic link that root does not own: another user's link would point the removal
// anywhere. A trailing slash names a directory only.
void Remove(const std::string& entry) {
  std::string_view path = entry;
  const bool dir_only = path.size() > 1 && path.back() == '/';
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (name.empty() || name == "." || name == "..") return;
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash + 1);
  apputil::UniqueFd dir = apputil::OpenDirSafely(AT_FDCWD, parent);
  if (!dir.Valid()) return;
  if (!dir_only && unlinkat(dir.Get(), name.c_str(), 0) == 0) return;
  if (dir_only || errno == EISDIR || errno == EPERM)
    unlinkat(dir.Get(), name.c_str(), AT_REMOVEDIR);
}

// `path` (absolute) as tar is given it. A symbolic link to a directory is replaced by the
// directory it leads to: the configuration lies there, and is restored there.
std::string ArchiveName(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      std::string name = real;
      free(real);
      return name;
    }
  }
  return path;
}

// A file holding `names`, each ended by a NUL byte, read from its start: tar takes them from it
// literally, however many there are. Only root can reach it: it has no name in the work
// directory, or loses it at once.
UniqueFd NameList(const std::vector<std::string>& names) {
  UniqueFd fd(open(kWorkDir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    std::string named = std::string(kWorkDir) + "/names.XXXXXX";
    fd = UniqueFd(mkostemp(named.data(), O_CLOEXEC));
    if (fd.Valid()) unlink(named.c_str());
  }
  if (!fd.Valid()) return fd;
  std::string all;
  for (const std::string& name : names) all.append(name).push_back('\0');
  if (apputil::WriteAll(fd.Get(), all) != 0 || lseek(fd.Get(), 0, SEEK_SET) != 0) return {};
  return fd;
}

// Creates `path` empty and readable by root only (the configuration may hold secrets), in place
// of a file of that name left behind.
UniqueFd CreatePrivate(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Valid() || errno != EEXIST || unlink(path.c_str()) != 0) return fd;
  }
  return {};
}

}  // namespace

void backup_config(const Context& ctx) {
  const std::string list = ctx.Control("back_list");
  if (!apputil::Exists(list)) return;
  auto back_list = apputil::ReadList(list);
  if (back_list.error) FatalStop(*back_list.error);

  std::vector<std::string> paths;
  for (const std::string& entry : back_list.entries) {
    if (apputil::SplitBlanks(entry, " \t\n\v\f\r").empty()) continue;  // white space only
    // An entry may name several paths, and patterns, as a shell would read them. A relative one
    // is taken from "/", where it is restored.
    for (const std::string& word : apputil::SplitBlanks(entry)) {
      // A path cut short at a NUL byte would name another path.
      if (word.find('\0') == std::string::npos) Expand(word[0] == '/' ? word : "/" + word, paths);
    }
  }
  if (paths.empty()) return;
  std::vector<std::string> names;
  for (const std::string& path : paths) names.push_back(ArchiveName(path));

  // An archive left by a run that did not finish holds the configuration from before that run's
  // update, which may since have been overwritten by the package: it is kept, not replaced.
  if (apputil::Exists(ctx.backup_file)) return;
  // The archive appears whole or not at all. tar also fails for a listed path that does not
  // exist yet, so its status says little: the archive is read back instead. Without a whole
  // archive the update would overwrite the configuration for good, so the run stops here.
  const std::string part = apputil::Getnewfile(ctx.backup_file);
  UniqueFd input = NameList(names);
  UniqueFd fd = input.Valid() ? CreatePrivate(part) : UniqueFd();
  if (!fd.Valid()) FatalStop({"backup", ctx.backup_file, "the archive could not be written"});
  apputil::Capture({"tar", "-jcf", part, "-C", "/", "--null", "--verbatim-files-from", "-T", "-"},
                   input.Get());
  apputil::Status err;
  if (apputil::Capture({"tar", "-tjf", part}).status != 0) {
    err = apputil::Error{"backup", ctx.backup_file, "the archive cannot be read back"};
  } else if (fsync(fd.Get()) != 0) {
    err = apputil::Error::Sys("backup", ctx.backup_file, errno);
  } else if (rename(part.c_str(), ctx.backup_file.c_str()) != 0) {
    err = apputil::Error::Sys("backup", ctx.backup_file, errno);
  }
  if (err) {
    unlink(part.c_str());
    FatalStop(*err);
  }
}

void clean_base_space(Context& ctx) {
  ctx.loger.Step = "clean base space";
  write_json_tofile(ctx);
  backup_config(ctx);

  const std::string list = ctx.Control("remove_list");
  if (!apputil::Exists(list)) return;
  auto remove_list = apputil::ReadList(list);
  if (remove_list.error) FatalStop(*remove_list.error);
  for (const std::string& entry : remove_list.entries) {
    Say("clean " + apputil::Shown(entry) + " \n");
    const bool whole = entry.find('\0') == std::string::npos;  // else it names another path
    if (!whole) continue;  // nor is it recorded: a reader of the list would see that other path
    Remove(entry);
    record_install_file(ctx, entry);
  }
}

}  // namespace install
