/*
 * Moves, copies, removes and reads packages below open directory descriptors, and trades an
 * application's installed package for its previous one. SwapPackage parks the older package in a
 * work area made by NewWork, brings the new one in as APP.previous and lets ExchangePackages trade
 * the two names; RestorePackage works backwards from the same work area. These steps rest on Move,
 * which refuses a name already taken, so each step must first free the name the next one needs.
 * Nothing is kept in memory between calls: the names on disk are the state.
 */
#include "deploy/store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>

#include "apputil/dir.h"
#include "apputil/path.h"

namespace deploy {

using apputil::Error;
using apputil::UniqueFd;

// Tries a plain unlink first, which takes files and links alike without following them; a name
// already gone counts as removed. Only EISDIR or EPERM, the answers unlink gives for a directory,
// lead on to emptying it.
int RemoveTree(int dir, const std::string& name) {
  if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  UniqueFd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.Valid()) return errno;
  apputil::Dir d(std::move(sub));
  std::vector<apputil::DirEntry> entries;
  if (auto e = d.List(entries)) return e.Code();
  int first = 0;
  for (const auto& e : entries) {
    const int rc = e.kind == apputil::Kind::kDir               ? RemoveTree(d.Get(), e.name)
                   : unlinkat(d.Get(), e.name.c_str(), 0) == 0 ? 0
                                                               : errno;
    // One entry that cannot go does not stop the rest. The first errno is kept because the rmdir
    // below would then report only ENOTEMPTY, which hides the cause.
    if (rc && !first) first = rc;
  }
  if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = errno;
  return first;
}

namespace {

// Copies content, owner and permission bits only: times are not carried over, and two hard links
// to one file become two files.
int CopyFile(int fd, const std::string& from, int td, const std::string& to,
             const struct stat& st) {
  UniqueFd in(openat(fd, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.Valid()) return errno;
  // Mode 0600 keeps others out until the owner is set, and O_EXCL makes a name that already exists
  // an error instead of overwriting it.
  UniqueFd out(openat(td, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) return errno;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (auto e = apputil::WriteAll(out.Get(), std::string_view(buf, static_cast<size_t>(n))))
      return e.Code();
  }
  // Owner before mode: a change of owner can clear the set-user-ID and set-group-ID bits, which
  // fchmod then puts back.
  if (fchown(out.Get(), st.st_uid, st.st_gid) != 0 || fchmod(out.Get(), st.st_mode & 07777) != 0) {
    return errno;
  }
  return 0;
}

// Recreates one entry by its kind and calls itself for what a directory holds. It stops at the
// first error and leaves a partial copy, which Move removes.
int CopyTree(int fd, const std::string& from, int td, const std::string& to) {
  struct stat st;
  if (fstatat(fd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    // The link's text is copied as it stands; its target is never opened.
    auto link = apputil::ReadLinkAt(fd, from.c_str());
    if (link.error) return link.error.Code();
    if (symlinkat(link.value.c_str(), td, to.c_str()) != 0) return errno;
    return fchownat(td, to.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  if (S_ISREG(st.st_mode)) return CopyFile(fd, from, td, to, st);
  // Devices, FIFOs and sockets are not copied, so a tree that holds one fails as a whole.
  if (!S_ISDIR(st.st_mode)) return EINVAL;
  if (mkdirat(td, to.c_str(), 0700) != 0) return errno;
  UniqueFd src(openat(fd, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd dst(openat(td, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.Valid() || !dst.Valid()) return errno;
  // The Dir takes over the descriptor it is given, so it gets a duplicate; src itself is still
  // needed to open the entries below.
  apputil::Dir d(UniqueFd(fcntl(src.Get(), F_DUPFD_CLOEXEC, 3)));
  std::vector<apputil::DirEntry> entries;
  if (auto e = d.List(entries)) return e.Code();
  for (const auto& e : entries) {
    if (int rc = CopyTree(src.Get(), e.name, dst.Get(), e.name)) return rc;
  }
  if (fchown(dst.Get(), st.st_uid, st.st_gid) != 0 || fchmod(dst.Get(), st.st_mode & 07777) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

int Move(int fd, const std::string& from, int td, const std::string& to) {
  // A plain rename would silently replace a file or an empty directory of that name.
  if (Present(td, to)) return EEXIST;
  if (renameat(fd, from.c_str(), td, to.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  // The original is removed only after the whole copy has succeeded, so a failed copy leaves it
  // complete.
  if (int e = CopyTree(fd, from, td, to)) {
    (void)RemoveTree(td, to);
    return e;
  }
  return RemoveTree(fd, from);
}

// A lookup that fails for whatever reason, not only a missing name, counts as absent.
bool Present(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsDir(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void RemoveLeftovers(int store, const std::string& keep) {
  apputil::Dir d(UniqueFd(fcntl(store, F_DUPFD_CLOEXEC, 3)));
  std::vector<apputil::DirEntry> entries;
  d.List(entries);
  for (const auto& e : entries) {
    if (e.kind != apputil::Kind::kDir || e.name == keep || e.name.size() < 2 || e.name[0] != '.') {
      continue;
    }
    // .deploy.XXXXXX, and .APP.XXXXXX of deploys before that name.
    const size_t dot = e.name.rfind('.');
    // For ".app.Ab12Cd" the last dot is at 4, 11 - 4 - 1 = 6 characters follow it, and "app"
    // between the dots must be a valid application name. A last dot at 0 or 1 leaves no name
    // between and does not match.
    const bool older =
        dot > 1 && e.name.size() - dot - 1 == 6 && ValidApp(e.name.substr(1, dot - 1));
    if (e.name.starts_with(".deploy.") || older) (void)RemoveTree(store, e.name);
  }
}

apputil::Status NewWork(int store, std::string& name, UniqueFd& fd) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char rnd[6];
    if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return Error::Sys("getrandom", "", errno);
    name = ".deploy.";
    // The array's size counts its closing NUL, so the remainder is taken by 62 and never picks it.
    for (unsigned char c : rnd) name += kChars[c % (sizeof kChars - 1)];
    // mkdir both tests and claims the name, so two deploys cannot get the same area; a taken name
    // costs one of the 100 tries.
    if (mkdirat(store, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Error::Sys("mkdir", name, errno);
    }
    fd = UniqueFd(openat(store, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return Error::Sys("open", name, errno);
    return std::nullopt;
  }
  return Error{"mkdir", name, "no free name"};
}

bool ReadFileAt(int dir, const std::string& name, std::string& out, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the check for a regular file then
  // turns away.
  UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.clear();
  // The size is a hint only: the file may grow while it is read.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    errno = EFBIG;
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // The content so far never exceeds the limit, so the subtraction cannot wrap. With a limit of
    // 10 and 8 bytes held, a chunk of 3 is refused because only 2 more fit.
    if (static_cast<size_t>(n) > limit - out.size()) {
      out.clear();
      errno = EFBIG;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string PackageVersion(int store, const std::string& name) {
  if (!IsDir(store, name)) return "";
  UniqueFd dir(openat(store, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  Manifest m;
  // A list that cannot be read or parsed also gives "0", so a damaged package is still told apart
  // from none.
  if (!dir.Valid() || !ReadFileAt(dir.Get(), "MANIFEST", text) || ParseManifest(text, m) ||
      !m.has_header) {
    return "0";
  }
  return m.version;
}

// Only saves space, so it reports nothing: a file that fails a check or a step is skipped and the
// new package keeps its own copy.
void LinkUnchanged(int fresh, int cur, const Manifest& fresh_list, const std::string& cur_list) {
  Manifest old;
  if (ParseManifest(cur_list, old)) return;
  std::map<std::string, const ManifestEntry*> had;
  for (const auto& e : old.entries) {
    if (e.kind == 'f') had[e.path] = &e;
  }
  for (const auto& e : fresh_list.entries) {
    if (e.kind != 'f') continue;
    auto it = had.find(e.path);
    if (it == had.end() || it->second->mode != e.mode || it->second->sha256 != e.sha256) continue;
    // The current package's file as it is now: root's, the same mode and content.
    const std::string dir = apputil::PathDir(e.path), base = apputil::PathBase(e.path);
    UniqueFd from =
        dir == "."
            ? UniqueFd(fcntl(cur, F_DUPFD_CLOEXEC, 3))
            : UniqueFd(openat(cur, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd to =
        dir == "."
            ? UniqueFd(fcntl(fresh, F_DUPFD_CLOEXEC, 3))
            : UniqueFd(openat(fresh, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // A hard link shares its owner and mode with the current package's file, so these must be
    // right on disk, not just in the list.
    if (!from.Valid() || !to.Valid() ||
        fstatat(from.Get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != e.mode) {
      continue;
    }
    std::string sum;
    // Hashed again because the installed file may have changed since its list was written.
    if (Sha256File(from.Get(), base, sum) || sum != e.sha256) continue;
    const std::string tmp = "." + base + ".link";
    (void)unlinkat(to.Get(), tmp.c_str(), 0);
    // linkat cannot replace an existing name, so the link is made under a temporary one and
    // renamed over the new package's file, which is thus never missing.
    if (linkat(from.Get(), base.c_str(), to.Get(), tmp.c_str(), 0) != 0) continue;
    if (renameat(to.Get(), tmp.c_str(), to.Get(), base.c_str()) != 0) {
      (void)unlinkat(to.Get(), tmp.c_str(), 0);
    }
  }
}

}  // namespace deploy

namespace deploy {

namespace {

apputil::Status Moved(int fd, const std::string& from, int td, const std::string& to,
                      const std::string& what) {
  if (const int e = Move(fd, from, td, to)) return Error::Sys("move", what, e);
  return std::nullopt;
}

}  // namespace

// With A installed, P previous and N new: P goes to work/older, N becomes APP.previous, then the
// exchange leaves N as APP and A as APP.previous.
apputil::Status SwapPackage(int store, const std::string& app, int fd, const std::string& from,
                            int work) {
  const std::string prev = app + ".previous";
  // The package before the previous one leaves; APP stays installed whatever happens next.
  if (Present(store, prev)) {
    if (auto err = Moved(store, prev, work, "older", prev)) return err;
  }
  // On a first install there is nothing to exchange, so the new package takes the name APP
  // directly.
  if (!Present(store, app)) {
    if (auto err = Moved(fd, from, store, app, app)) return err;
    (void)fsync(store);
    return std::nullopt;
  }
  // The new package beside it, then the two change places in one step.
  if (auto err = Moved(fd, from, store, prev, prev)) {
    (void)Move(work, "older", store, prev);
    return err;
  }
  if (auto err = ExchangePackages(store, app, work)) {
    (void)Move(store, prev, fd, from);
    (void)Move(work, "older", store, prev);
    return err;
  }
  return std::nullopt;
}

// Expects the same work area that SwapPackage used, since the older package is waiting there.
apputil::Status RestorePackage(int store, const std::string& app, int work) {
  const std::string prev = app + ".previous";
  // The package installed before in place again in one step; then the failed one leaves.
  if (IsDir(store, prev)) {
    if (auto err = ExchangePackages(store, app, work)) return err;
    if (auto err = Moved(store, prev, work, "failed", prev)) return err;
  } else {
    // With no previous package the failed one was a first install, and afterwards there is no APP.
    if (auto err = Moved(store, app, work, "failed", app)) return err;
  }
  // Comes last because APP.previous is free only once the failed package has left it.
  if (IsDir(work, "older")) {
    if (auto err = Moved(work, "older", store, prev, prev)) return err;
  }
  (void)fsync(store);
  return std::nullopt;
}

apputil::Status ExchangePackages(int store, const std::string& app, int work) {
  const std::string prev = app + ".previous";
  if (!Present(store, app)) {
    if (auto err = Moved(store, prev, store, app, prev)) return err;
  } else if (renameat2(store, app.c_str(), store, prev.c_str(), RENAME_EXCHANGE) != 0) {
    // EXDEV and EINVAL mean the exchange is not possible here; other errors are real failures and
    // nothing has moved yet.
    if (errno != EXDEV && errno != EINVAL) {
      return Error::Sys("exchange", app + " and " + prev, errno);
    }
    // A file system that cannot exchange (an overlay's lower layer): three moves.
    if (auto err = Moved(store, app, work, "current", app)) return err;
    if (auto err = Moved(store, prev, store, app, prev)) return err;
    if (auto err = Moved(work, "current", store, prev, prev)) return err;
  }
  // Both directories end with mode 0700, so a wider mode set on either before the call does not
  // survive it. A name that is missing is passed over.
  for (const std::string& name : {app, prev}) {
    UniqueFd d(openat(store, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.Valid()) (void)fchmod(d.Get(), 0700);
  }
  (void)fsync(store);
  return std::nullopt;
}

}  // namespace deploy
