#include "install/backup.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "apputil/command.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/listfile.h"
#include "install/output.h"

namespace install {

namespace {

using apputil::Status;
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
// literally, however many there are. Only root can reach it: it has no name in `dir`, or loses
// it at once.
UniqueFd NameList(const std::string& dir, const std::vector<std::string>& names) {
  UniqueFd fd(open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    std::string named = dir + "/names.XXXXXX";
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

Status backup_config(const Context& ctx) {
  const std::string list = ctx.Control("back_list");
  if (!apputil::Exists(list)) return std::nullopt;
  auto back_list = apputil::ReadList(list);
  if (back_list.error) return back_list.error;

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
  if (paths.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& path : paths) names.push_back(ArchiveName(path));

  // An archive left by a run that did not finish holds the configuration from before that run's
  // update, which may since have been overwritten by the package: it is kept, not replaced.
  if (apputil::Exists(ctx.backup_file)) return std::nullopt;
  // The archive appears whole or not at all. tar also fails for a listed path that does not
  // exist yet, so its status says little: the archive is read back instead. Without a whole
  // archive the update would overwrite the configuration for good, so the run stops here.
  const std::string part = apputil::Getnewfile(ctx.backup_file);
  // GNU tar takes the names from a list, literally and however many; others (BusyBox's, on small
  // devices) only as arguments, after "--".
  const bool gnu = apputil::Capture({"tar", "--version"}).out.find("GNU tar") != std::string::npos;
  UniqueFd input =
      gnu ? NameList(ctx.work_dir, names) : UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd fd = input.Valid() ? CreatePrivate(part) : UniqueFd();
  if (!fd.Valid())
    return apputil::Error{"backup", ctx.backup_file, "the archive could not be written"};
  std::vector<std::string> tar = {"tar", "-jcf", part, "-C", "/"};
  if (gnu) {
    tar.insert(tar.end(), {"--null", "--verbatim-files-from", "-T", "-"});
  } else {
    tar.push_back("--");
    tar.insert(tar.end(), names.begin(), names.end());
  }
  apputil::Capture(tar, input.Get());
  Status err;
  if (apputil::Capture({"tar", "-tjf", part}).status != 0) {
    err = apputil::Error{"backup", ctx.backup_file, "the archive cannot be read back"};
  } else if (fsync(fd.Get()) != 0) {
    err = apputil::Error::Sys("backup", ctx.backup_file, errno);
  } else if (rename(part.c_str(), ctx.backup_file.c_str()) != 0) {
    err = apputil::Error::Sys("backup", ctx.backup_file, errno);
  }
  if (err) unlink(part.c_str());
  return err;
}

void restore_config(const Context& ctx) {
  if (!apputil::Exists(ctx.backup_file)) return;
  // A restore cut short keeps the archive: the next run restores it instead of saving the
  // damaged configuration.
  const std::string why =
      apputil::Failure(apputil::Capture({"tar", "-jxf", ctx.backup_file, "-C", "/"}));
  if (!why.empty()) {
    Say("[Error] restore " + apputil::Shown(ctx.backup_file) + ": " + why + "\n");
    return;
  }
  sync();
  unlink(ctx.backup_file.c_str());
}

}  // namespace install
