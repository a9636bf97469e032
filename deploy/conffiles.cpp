/*
 * Carries the host's configuration files through an update or a rollback. NoteConffiles records
 * the sums of the host's, the installed and the new version and holds the host's file open;
 * ApplyConffiles turns the sums into an action for each file and carries it out; UndoConffiles
 * reverts that from the same records. The notes must be taken before the installer writes, or the
 * host's sum would be that of the new file. Content goes into place through CopyAtomically, so a
 * failed copy leaves the old file standing.
 */
#include "deploy/conffiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "apputil/dir.h"
#include "apputil/error.h"
#include "apputil/fd.h"
#include "apputil/path.h"
#include "apputil/place.h"
#include "deploy/conffile_decision.h"

namespace deploy {

namespace {

using apputil::UniqueFd;

// Sums by path, from the 'f' lines, because a 'c' line marks a configuration file without giving
// its sum. If a path is listed twice, the last sum wins.
std::map<std::string, std::string> FileSums(const Manifest& m) {
  std::map<std::string, std::string> out;
  for (const auto& e : m.entries) {
    if (e.kind == 'f') out[e.path] = e.sha256;
  }
  return out;
}

// The regular file `name` in `dir` open for reading (not following a link, not waiting on a
// FIFO put in its place), or an invalid descriptor.
UniqueFd OpenRegular(int dir, const std::string& name) {
  UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.Valid() && (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) return UniqueFd();
  return fd;
}

// Everything `src` holds, from its start, appended to `out`, a block at a time.
apputil::Errno CopyFrom(int src, int out) {
  char buf[65536];
  // Reading by explicit offset ignores the position of `src`, which may be at its end after
  // hashing. A file of 100000 bytes takes reads of 65536 and 34464, then one of 0 that ends the
  // loop.
  for (off_t at = 0;;) {
    const ssize_t n = pread(src, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return apputil::Errno::Last();
    if (n == 0) return {};
    if (apputil::Errno e = apputil::WriteAll(out, std::string_view(buf, static_cast<size_t>(n))))
      return e;
    at += n;
  }
}

// The content of `src` as `name` below the directory `dir`: a new file (apputil::NewFile),
// written, checked against `want_sha` (when given), flushed, put in place, the directory flushed.
// The mode is `mode`; the owner is the one of the file it replaces, if any.
apputil::Status CopyAtomically(int dir, const std::string& name, int src, mode_t mode,
                               std::string_view want_sha, const std::string& shown) {
  // Noted before the new file takes the name, since afterwards the old owner could no longer be
  // read. A link or other special file does not count, and its owner is not carried over.
  struct stat was;
  const bool had =
      fstatat(dir, name.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(was.st_mode);
  const apputil::FileAt dst{dir, name, shown};
  // Created with 0600, so others cannot read the content while it is incomplete or unchecked; the
  // real mode comes later. It is opened readable because the sum is taken from this same
  // descriptor.
  apputil::Result<apputil::NewFile, apputil::Status> file =
      apputil::NewFile::Make(dst, 0600, /*named_ok=*/true, /*readable=*/true);
  if (!file.Ok()) return apputil::Error{"create", shown, file.error->reason};
  const int fd = file.value.Fd();
  apputil::Status why;
  if (apputil::Errno err = CopyFrom(src, fd)) why = err.At("write", shown);
  std::string sum;
  if (!why && !want_sha.empty()) {
    // Writing left the position at the end of the file, so it goes back to the start before the
    // content is hashed.
    if (lseek(fd, 0, SEEK_SET) != 0) {
      why = apputil::Error::Sys("read back", shown, errno);
    } else if (apputil::Status st = Sha256Fd(fd, shown, sum)) {
      why = st;
    } else if (sum != want_sha) {
      why = apputil::Error{"write", shown, "the package's file is not the listed one"};
    }
  }
  // The flush comes before the rename: otherwise a crash could leave the final name on a file
  // whose content never reached the disk. The chain stops at the first failure, so errno belongs
  // to that call.
  if (!why && (fchmod(fd, mode & 07777) != 0 || (had && fchown(fd, was.st_uid, was.st_gid) != 0) ||
               fsync(fd) != 0)) {
    why = apputil::Error::Sys("write", shown, errno);
  }
  if (!why) {
    if (apputil::Status err = file.value.Place(dst))
      why = apputil::Error{"rename", shown, err->reason};
  }
  if (why) return why;  // the new file goes with `file`
  (void)fsync(dir);
  return std::nullopt;
}

UniqueFd ParentOf(const std::string& path) {
  return std::move(apputil::OpenDirSafely(AT_FDCWD, apputil::PathDir(path)).value);
}

}  // namespace

// An empty sum means there is no such file on that side. With the old version A and the new one B,
// a host holding A takes the new file, one holding C keeps its own and gets a .dist, and one
// holding B is left alone. If both versions are A, an edited C is left alone as well, as the
// package has nothing new to offer.
ConffileAction DecideConffile(std::string_view host_sha, std::string_view old_sha,
                              std::string_view new_sha) {
  if (host_sha.empty()) {
    // The installed version did not list the file, so its absence is no deletion by the host and
    // the installer's copy may stay.
    if (old_sha.empty()) return ConffileAction::kLeave;
    return new_sha == old_sha ? ConffileAction::kStayDeleted : ConffileAction::kStayDeletedDist;
  }
  if (new_sha == old_sha || host_sha == new_sha) return ConffileAction::kLeave;
  // A file on the host that the installed version did not list also ends in kKeepDist: its sum
  // cannot equal an empty one, so it is treated as the host's own.
  return host_sha == old_sha ? ConffileAction::kTakeNew : ConffileAction::kKeepDist;
}

std::vector<Conffile> NoteConffiles(const Manifest& fresh, const Manifest& installed) {
  const auto now = FileSums(fresh);
  const auto before = FileSums(installed);
  std::vector<Conffile> out;
  for (const auto& e : fresh.entries) {
    if (e.kind != 'c') continue;
    auto n = now.find(e.path);
    // Without an 'f' line there is no sum to decide by, so the path is left out.
    if (n == now.end()) continue;
    Conffile c;
    c.rel = e.path;
    c.new_sha = n->second;
    if (auto b = before.find(e.path); b != before.end()) c.old_sha = b->second;
    const std::string path = "/" + e.path;
    UniqueFd parent = ParentOf(path);
    // The open descriptor keeps the old content reachable even after another file has been renamed
    // over its name. UndoConffiles depends on that.
    if (parent.Valid()) c.host = OpenRegular(parent.Get(), apputil::PathBase(path));
    // Sum and descriptor are kept together or dropped together, so a sum that is not empty implies
    // a file that can be copied back.
    if (c.host.Valid() && Sha256Fd(c.host.Get(), path, c.host_sha)) {
      c.host_sha.clear();
      c.host = UniqueFd();
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Works through the files one at a time; a failure goes to `failed` and the rest are still
// handled. Sets `replaced` and `dist` in `files`, so the same vector must be given to
// UndoConffiles.
ConffileOutcome ApplyConffiles(std::vector<Conffile>& files, int pkg, bool back) {
  ConffileOutcome out;
  for (Conffile& c : files) {
    ConffileAction action = DecideConffile(c.host_sha, c.old_sha, c.new_sha);
    if (back) action = OnRollback(action);
    if (action == ConffileAction::kLeave) continue;
    const std::string path = "/" + c.rel;
    UniqueFd src = OpenRegular(pkg, c.rel);
    struct stat st;
    if (!src.Valid() || fstat(src.Get(), &st) != 0) {
      out.failed.push_back("read the package's " + path + ": it is not the listed file");
      continue;
    }
    UniqueFd parent = ParentOf(path);
    if (!parent.Valid()) {
      out.failed.push_back(apputil::Error::Sys("open", apputil::PathDir(path), errno).Text());
      continue;
    }
    const std::string base = apputil::PathBase(path);
    const bool deleted =
        action == ConffileAction::kStayDeleted || action == ConffileAction::kStayDeletedDist;
    if (deleted) {
      // The installer may have put its copy where the host had deleted the file, so it is taken
      // away again if it still has the package's content. A false result can mean that nothing is
      // there or that something else is; the stat below tells the two apart.
      const auto gone = RemoveIfHolds(parent.Get(), base, c.new_sha, path);
      if (gone.error) {
        out.failed.push_back(gone.error->Text());
        continue;
      }
      // Something of the host's own is there (a link, say): not deleted, and left alone.
      struct stat there;
      if (!gone.value && fstatat(parent.Get(), base.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      out.said.push_back(StaysDeletedText(path));
      if (action == ConffileAction::kStayDeleted) continue;
    }
    // Three actions get this far: kTakeNew writes to the path itself, while kKeepDist and
    // kStayDeletedDist write beside it.
    const bool take = action == ConffileAction::kTakeNew;
    const std::string shown = take ? path : path + ".dist";
    if (apputil::Status why = CopyAtomically(parent.Get(), take ? base : base + ".dist", src.Get(),
                                             st.st_mode, c.new_sha, shown)) {
      out.failed.push_back(why->Text());
      continue;
    }
    // The flags are set after the copy has succeeded, so an undo touches nothing that this run did
    // not write.
    if (take) {
      c.replaced = true;
      out.said.push_back("took the package's new " + path + " (the local one was unchanged)");
    } else if (deleted) {
      c.dist = true;
    } else {
      c.dist = true;
      out.kept.push_back(path);
      out.said.push_back("kept the local " + path + "; the package's version is " + path + ".dist");
    }
  }
  return out;
}

// Makes a best effort and reports nothing: a file whose directory cannot be opened is skipped. An
// installer's copy removed from a deleted path is not put back.
void UndoConffiles(const std::vector<Conffile>& files) {
  for (const Conffile& c : files) {
    if (!c.replaced && !c.dist) continue;
    const std::string path = "/" + c.rel;
    UniqueFd parent = ParentOf(path);
    if (!parent.Valid()) continue;
    const std::string base = apputil::PathBase(path);
    if (c.dist) (void)unlinkat(parent.Get(), (base + ".dist").c_str(), 0);
    struct stat st;
    // Copies from the descriptor held since NoteConffiles, as the name now leads to the package's
    // file. Mode comes from the old file, owner from the file being replaced, which had taken over
    // the owner of its predecessor. No sum is passed, so the copy is not read back.
    if (c.replaced && c.host.Valid() && fstat(c.host.Get(), &st) == 0) {
      (void)CopyAtomically(parent.Get(), base, c.host.Get(), st.st_mode, "", path);
    }
  }
}

}  // namespace deploy
