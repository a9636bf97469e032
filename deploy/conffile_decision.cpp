/*
 * Holds the parts of configuration file handling that concern deleted files and rollbacks.
 * OnRollback softens a decision already made, RemoveIfHolds deletes a file after proving its
 * content, and RemoveNewerDists applies that proof to the .dist file of each configuration file in
 * the newer MANIFEST.
 */
#include "deploy/conffile_decision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/path.h"
#include "apputil/text.h"
#include "deploy/verify.h"

namespace deploy {

std::string StaysDeletedText(const std::string& path) {
  return apputil::Escaped(path) + " stays deleted, as this host left it";
}

// Just the two actions that would write a .dist change. With the host's sum C, the replaced
// version's B and the restored one's A, DecideConffile gives kKeepDist, which becomes kLeave here.
// A deletion becomes kStayDeleted and not kLeave, so that the installer's copy is still removed.
ConffileAction OnRollback(ConffileAction action) {
  switch (action) {
    case ConffileAction::kKeepDist:
      return ConffileAction::kLeave;
    case ConffileAction::kStayDeletedDist:
      return ConffileAction::kStayDeleted;
    default:
      return action;
  }
}

apputil::Result<bool, apputil::Status> RemoveIfHolds(int dir, const std::string& name,
                                                     const std::string& sha,
                                                     const std::string& shown) {
  apputil::Result<apputil::UniqueFd> fd =
      apputil::OpenAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.Ok()) {
    // ELOOP is what O_NOFOLLOW yields for a link. Like an absent name, it means there is nothing
    // of ours to remove, not a failure.
    if (fd.error.Code() == ENOENT || fd.error.Code() == ELOOP) return {false, std::nullopt};
    return {false, fd.error.At("open", shown)};
  }
  struct stat st;
  if (fstat(fd.value.Get(), &st) != 0) return {false, apputil::Error::Sys("stat", shown, errno)};
  // A directory or a FIFO can be opened with these flags, so the type is tested before anything is
  // read.
  if (!S_ISREG(st.st_mode)) return {false, std::nullopt};
  std::string sum;
  if (apputil::Status err = Sha256Fd(fd.value.Get(), shown, sum)) return {false, err};
  if (sum != sha) return {false, std::nullopt};
  if (unlinkat(dir, name.c_str(), 0) != 0) {
    // Someone else removed it after it was read; the caller sees the same result as for a name
    // that was never there.
    if (errno == ENOENT) return {false, std::nullopt};
    return {false, apputil::Error::Sys("remove", shown, errno)};
  }
  return {true, std::nullopt};
}

std::vector<std::string> RemoveNewerDists(int root, const Manifest& newer,
                                          std::vector<std::string>& failed) {
  // The 'c' line merely marks a path; the sum is on its 'f' line, hence the lookup by path. The
  // views are valid as long as `newer` is.
  std::map<std::string_view, std::string_view> sums;
  for (const ManifestEntry& e : newer.entries) {
    if (e.kind == 'f') sums[e.path] = e.sha256;
  }
  std::vector<std::string> removed;
  for (const ManifestEntry& e : newer.entries) {
    if (e.kind != 'c') continue;
    const std::string dist = "/" + e.path + ".dist";
    apputil::Result<apputil::UniqueFd> parent =
        apputil::OpenDirSafely(root, apputil::PathDir(e.path));
    if (!parent.Ok()) continue;  // no directory, no .dist
    auto gone = RemoveIfHolds(parent.value.Get(), apputil::PathBase(e.path) + ".dist",
                              std::string(sums[e.path]), dist);
    // An error is noted and the loop goes on, so one unreadable .dist does not keep the others
    // from being removed.
    if (gone.error) failed.push_back(gone.error->Text());
    if (gone.value) removed.push_back(dist);
  }
  return removed;
}

}  // namespace deploy
