/*
 * Compares what a MANIFEST lists with what lies below a root directory, and turns the findings
 * into text or JSON. VerifyShipped hands each shipped entry to Check, which opens the parent
 * directory, stats the last element without following it and passes that stat on to CheckFile or
 * CheckLink by the entry's kind. Every step fills the same Difference, and one left blank means a
 * match and is dropped. ShippedFiles and ShippedBy read MANIFESTs alone and do not look at the
 * installed files.
 */
#include "deploy/audit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/path.h"
#include "apputil/text.h"

namespace deploy {

namespace {

using apputil::UniqueFd;

// A file's differences, looked at through its own descriptor.
void CheckFile(int parent, const std::string& leaf, const ManifestEntry& e, const Expect& expect,
               const struct stat& was, Difference& d) {
  // A link here must be caught before the open: O_NOFOLLOW would refuse it, and a changed file
  // would be reported as one that cannot be checked.
  if (!S_ISREG(was.st_mode)) {
    d.changed.push_back("content");
    return;
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the caller's stat.
  apputil::Result<UniqueFd> fd =
      apputil::OpenAt(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (!fd.Ok() || fstat(fd.value.Get(), &st) != 0) {
    d.error = (fd.Ok() ? apputil::Errno::Last() : fd.error).At("open", d.path).Text();
    return;
  }
  // The name may have changed hands between the caller's stat and the open, so the type is tested
  // again on the descriptor. From here on, type, sum, mode and owner all belong to one and the
  // same file.
  if (!S_ISREG(st.st_mode)) {
    d.changed.push_back("content");
    return;
  }
  std::string sum;
  if (apputil::Status err = Sha256Fd(fd.value.Get(), d.path, sum)) {
    d.error = err->Text();
    return;
  }
  if (sum != e.sha256) d.changed.push_back("content");
  // The umask takes bits off the listed mode first: 0755 under 027 is expected as 0750, under 022
  // as 0755. The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits in the comparison.
  if ((st.st_mode & 07777) != (e.mode & ~expect.umask & 07777)) d.changed.push_back("mode");
  if (st.st_uid != expect.uid || st.st_gid != expect.gid) d.changed.push_back("owner");
}

// A link's entry holds the SHA-256 of its text, so the text is hashed and the target is never
// looked at; a dangling link can still match. Its mode is not compared.
void CheckLink(int parent, const std::string& leaf, const ManifestEntry& e, const Expect& expect,
               const struct stat& st, Difference& d) {
  if (!S_ISLNK(st.st_mode)) {
    d.changed.push_back("link text");
    return;
  }
  apputil::Result<std::string> text = apputil::ReadLinkAt(parent, leaf.c_str());
  if (!text.Ok()) {
    d.error = text.error.At("readlink", d.path).Text();
    return;
  }
  if (Sha256Hex(text.value) != e.sha256) d.changed.push_back("link text");
  if (st.st_uid != expect.uid || st.st_gid != expect.gid) d.changed.push_back("owner");
}

// Leaves at most one of `missing`, `changed` and `error` set, since each failure returns before a
// change is noted. The text and JSON functions rely on this when they pick a single state.
Difference Check(int root, const ManifestEntry& e, const Expect& expect) {
  Difference d;
  d.path = SystemPath(e.path);
  apputil::Result<UniqueFd> parent = apputil::OpenDirSafely(root, apputil::PathDir(e.path));
  const std::string leaf = apputil::PathBase(e.path);
  struct stat st;
  if (!parent.Ok()) {
    const int code = parent.error.Code();
    // ENOTDIR counts as missing too: where a file stands in place of a parent directory, the
    // shipped path cannot exist.
    if (code == ENOENT || code == ENOTDIR) {
      d.missing = true;
    } else {
      d.error = parent.error.At("open", apputil::PathDir(d.path)).Text();
    }
    return d;
  }
  if (fstatat(parent.value.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      d.missing = true;
    } else {
      d.error = apputil::Error::Sys("stat", d.path, errno).Text();
    }
    return d;
  }
  switch (e.kind) {
    case 'f':
      CheckFile(parent.value.Get(), leaf, e, expect, st, d);
      break;
    case 'l':
      CheckLink(parent.value.Get(), leaf, e, expect, st, d);
      break;
    default:
      // A directory, or a link root owns that leads to one (a merged /usr's /lib).
      d.missing = !S_ISDIR(st.st_mode) && !apputil::OpenDirSafely(root, e.path).Ok();
      break;
  }
  return d;
}

}  // namespace

std::vector<Difference> VerifyShipped(int root, const Manifest& m, const Expect& expect) {
  // Collected in a pass of its own because a path's 'c' line may come after its 'f' line. The
  // views point into `m`, which outlives the set.
  std::set<std::string_view> conffiles;
  for (const ManifestEntry& e : m.entries) {
    if (e.kind == 'c') conffiles.insert(e.path);
  }
  std::vector<Difference> out;
  for (const ManifestEntry& e : m.entries) {
    if (!Shipped(e)) continue;
    Difference d = Check(root, e, expect);
    if (!d.missing && d.changed.empty() && d.error.empty()) continue;
    d.conffile = conffiles.count(e.path) > 0;
    out.push_back(std::move(d));
  }
  return out;
}

std::string DifferenceText(const Difference& d) {
  const std::string path = apputil::Escaped(d.path);
  std::string out;
  if (!d.error.empty()) {
    out = "cannot check " + path + ": " + apputil::Escaped(d.error);
  } else if (d.missing) {
    out = "missing " + path;
  } else {
    out = "changed " + path + ":";
    // The first item follows the colon after a space, later ones after a comma, as in "changed
    // /usr/bin/app: content, mode".
    for (size_t i = 0; i < d.changed.size(); ++i) out += (i ? ", " : " ") + d.changed[i];
  }
  return d.conffile ? out + " (configuration file)" : out;
}

std::string DifferenceJson(const Difference& d) {
  std::string out = "{\"path\": " + apputil::JsonQuoted(d.path) + ", \"state\": ";
  out += !d.error.empty() ? "\"unchecked\"" : d.missing ? "\"missing\"" : "\"changed\"";
  out += ", \"changed\": [";
  for (size_t i = 0; i < d.changed.size(); ++i) {
    out += (i ? ", " : "") + apputil::JsonQuoted(d.changed[i]);
  }
  out += "], \"conffile\": ";
  out += d.conffile ? "true" : "false";
  if (!d.error.empty()) out += ", \"error\": " + apputil::JsonQuoted(d.error);
  return out + "}";
}

std::vector<std::string> ShippedFiles(const Manifest& m) {
  std::vector<std::string> out;
  for (const ManifestEntry& e : m.entries) {
    if (Shipped(e)) out.push_back(SystemPath(e.path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ShippedBy(int store, const std::string& path, const Aliases& aliases,
                                   std::vector<std::string>& unread) {
  const std::string canonical = aliases.Canonical(apputil::PathClean(path));
  // The path is made canonical once and used both for the search and for picking its owners, so
  // the two cannot disagree on spelling.
  Owners owners = FindOwners(-1, store, "", {canonical}, aliases);
  unread.insert(unread.end(), owners.unread.begin(), owners.unread.end());
  std::vector<std::string> out;
  for (const Owner& o : owners.Of(canonical, aliases)) out.push_back(o.name);
  return out;
}

}  // namespace deploy
