/*
 * Works out which paths of a package are already claimed by a dpkg file list or by another
 * application's MANIFEST. A caller reads Aliases once, makes the set of wanted paths with
 * ConflictPaths or NewConflictPaths, passes it to FindOwners and gives the result to Conflicts.
 * Paths are put through Aliases::Canonical on both sides before they are compared, so the same
 * Aliases must serve the whole sequence. A list that fails to open, read or parse is noted in
 * Owners::unread, and the search goes on with the rest.
 */
#include "deploy/owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/package.h"
#include "apputil/path.h"
#include "apputil/text.h"
#include "deploy/walk.h"

namespace deploy {

namespace {

using apputil::UniqueFd;

constexpr size_t kChunk = 64 * 1024;
constexpr std::string_view kListSuffix = ".list";
constexpr std::string_view kPrevious = ".previous";

// Calls `line` with each line of what `fd` gives, read in chunks; a line longer than
// kMaxListLine is passed over whole. The errno of a read that failed, or 0.
template <class F>
int EachLine(int fd, F&& line) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::string cur;
  bool too_long = false;
  for (;;) {
    const ssize_t n = read(fd, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    std::string_view rest(buf.get(), static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      // The pieces of a line split across two chunks collect in cur. With the limit at 4096, a
      // line of 4096 bytes is passed on and one of 4097 sets too_long, which holds across reads
      // until the next line feed.
      if (!too_long && cur.size() + piece.size() <= kMaxListLine) {
        cur.append(piece);
      } else {
        too_long = true;
        cur.clear();
      }
      if (nl == std::string_view::npos) break;
      if (!too_long) line(std::string_view(cur));
      cur.clear();
      too_long = false;
      rest.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a line feed, so what is left in cur at the end of the data still counts
  // as a line.
  if (!too_long && !cur.empty()) line(std::string_view(cur));
  return 0;
}

// The regular file `name` in `dir`, opened for reading and never through a link.
apputil::Result<UniqueFd> OpenRegular(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is then
  // checked on the descriptor, so it is the type of the very file that will be read.
  apputil::Result<UniqueFd> fd =
      apputil::OpenAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.Ok()) return fd;
  struct stat st;
  if (fstat(fd.value.Get(), &st) != 0) return {{}, apputil::Errno::Last()};
  if (!S_ISREG(st.st_mode)) return {{}, apputil::Errno(EINVAL)};
  return fd;
}

void Add(Owners& owners, const std::string& path, Owner owner) {
  std::vector<Owner>& list = owners.of[path];
  // Comparing with the last owner is enough to avoid duplicates, because one list is finished
  // before the next begins. A list that names both /lib/x and /usr/lib/x on a merged /usr adds its
  // package once.
  if (list.empty() || !(list.back() == owner)) list.push_back(std::move(owner));
}

void FindDebian(int root, const std::set<std::string>& wanted, const Aliases& aliases,
                Owners& out) {
  if (root < 0) return;
  const std::string info = "var/lib/dpkg/info";
  apputil::Result<UniqueFd> opened = apputil::OpenDirSafely(root, info);
  if (!opened.Ok()) {
    // A host without dpkg's database simply has no Debian owners, so ENOENT is not noted as
    // unread.
    if (opened.error.Code() != ENOENT)
      out.unread.push_back(opened.error.At("open", "/" + info).Text());
    return;
  }
  apputil::Dir dir(std::move(opened.value));
  std::vector<apputil::DirEntry> entries;
  if (apputil::Errno err = dir.List(entries)) {
    out.unread.push_back(err.At("list", "/" + info).Text());
    return;
  }
  for (const apputil::DirEntry& e : entries) {
    // The size check passes over a file named just ".list", which would give an empty package
    // name.
    if (e.kind != apputil::Kind::kOther || !e.name.ends_with(kListSuffix) ||
        e.name.size() == kListSuffix.size())
      continue;
    const std::string shown = "/" + info + "/" + e.name;
    apputil::Result<UniqueFd> fd = OpenRegular(dir.Get(), e.name);
    if (!fd.Ok()) {
      out.unread.push_back(fd.error.At("open", shown).Text());
      continue;
    }
    const Owner owner{Owner::Kind::kDebian, e.name.substr(0, e.name.size() - kListSuffix.size())};
    const int err = EachLine(fd.value.Get(), [&](std::string_view line) {
      if (line.empty() || line.front() != '/') return;
      const std::string path = aliases.Canonical(apputil::PathClean(line));
      if (wanted.count(path)) Add(out, path, owner);
    });
    // Owners found before the read failed stay in out.
    if (err) out.unread.push_back(apputil::Error::Sys("read", shown, err).Text());
  }
}

void FindApplications(int store, std::string_view self, const std::set<std::string>& wanted,
                      const Aliases& aliases, Owners& out) {
  if (store < 0) return;
  for (const std::string& app : StoreApps(store)) {
    // The application in hand is skipped, or the files it already has installed would conflict
    // with its new ones.
    if (app == self) continue;
    Manifest m;
    if (apputil::Status err = ReadStoreManifest(store, app, m)) {
      out.unread.push_back(err->Text());
      continue;
    }
    const Owner owner{Owner::Kind::kApplication, app};
    for (const ManifestEntry& e : m.entries) {
      if (!Shipped(e)) continue;
      const std::string path = aliases.Canonical(SystemPath(e.path));
      if (wanted.count(path)) Add(out, path, owner);
    }
  }
}

}  // namespace

bool Shipped(const ManifestEntry& e) {
  if (e.kind != 'd' && e.kind != 'l' && e.kind != 'f') return false;  // c lines name no entry
  const apputil::Kind kind = e.kind == 'd'   ? apputil::Kind::kDir
                             : e.kind == 'l' ? apputil::Kind::kLink
                                             : apputil::Kind::kOther;
  // A path without a slash lies at the package's root: "installer" does, "usr/bin/tool" does not.
  return apputil::Ships(kind, e.path.find('/') == std::string::npos);
}

std::string SystemPath(std::string_view rel) { return apputil::PathJoin("/", rel); }

Aliases Aliases::Read(int root) {
  std::map<std::string, std::string> links;
  apputil::Result<apputil::Dir> dir = apputil::Dir::Open(root, ".");
  std::vector<apputil::DirEntry> entries;
  // If the root cannot be opened or listed there are no aliases, and paths are then compared as
  // they are written.
  if (!dir.Ok() || dir.value.List(entries)) return Aliases{};
  for (const apputil::DirEntry& e : entries) {
    if (e.kind != apputil::Kind::kLink) continue;
    apputil::Result<std::string> text = apputil::ReadLinkAt(dir.value.Get(), e.name.c_str());
    if (!text.Ok() || text.value.empty()) continue;
    const auto elements = Elements(text.value);
    const bool plain =
        !elements.empty() && std::none_of(elements.begin(), elements.end(),
                                          [](std::string_view x) { return x == ".."; });
    if (!plain) continue;
    // The target is put together again from its elements behind one slash, so the link texts
    // "usr/lib" and "/usr/lib" both give "/usr/lib".
    std::string from = "/", to = "/";
    from.append(e.name);
    to.append(Join(elements, elements.size()));
    links.emplace(std::move(from), std::move(to));
  }
  return Aliases(std::move(links));
}

std::string Aliases::Canonical(std::string_view path) const {
  // Only a directory on the way is followed; the last element is the entry itself.
  const size_t second = path.find('/', 1);
  if (path.empty() || path.front() != '/' || second == std::string_view::npos) {
    return std::string(path);
  }
  // For "/lib/x/libc.so.6" second is 4, so "/lib" is looked up and "/x/libc.so.6" is appended to
  // where it leads.
  auto it = links_.find(std::string(path.substr(0, second)));
  if (it == links_.end()) return std::string(path);
  return it->second + std::string(path.substr(second));
}

const std::vector<Owner>& Owners::Of(const std::string& path, const Aliases& aliases) const {
  // Static, so that the reference returned for an unlisted path outlives the call. A reference to
  // a list that was found points into this Owners and lasts no longer than it.
  static const std::vector<Owner> kNobody;
  auto it = of.find(aliases.Canonical(path));
  return it == of.end() ? kNobody : it->second;
}

Owners FindOwners(int root, int store, std::string_view self, const std::set<std::string>& wanted,
                  const Aliases& aliases) {
  Owners out;
  if (wanted.empty()) return out;
  // The order matters: Conflicts reports the first owner, so a Debian package is named before an
  // application that lists the same path.
  FindDebian(root, wanted, aliases, out);
  FindApplications(store, self, wanted, aliases, out);
  return out;
}

std::vector<std::string> StoreApps(int store) {
  std::vector<std::string> out;
  apputil::Result<apputil::Dir> dir = apputil::Dir::Open(store, ".");
  std::vector<apputil::DirEntry> entries;
  if (!dir.Ok() || dir.value.List(entries)) return out;
  for (const apputil::DirEntry& e : entries) {
    if (!ValidApp(e.name) || e.name.ends_with(kPrevious) || e.kind == apputil::Kind::kOther)
      continue;
    struct stat st;
    // Flags of 0 make fstatat follow a link, so a link to a directory counts and a dangling one
    // does not.
    if (fstatat(dir.value.Get(), e.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
      out.push_back(e.name);
  }
  return out;
}

apputil::Status ReadStoreManifest(int store, const std::string& app, Manifest& out) {
  const std::string shown = app + "/MANIFEST";
  apputil::Result<UniqueFd> pkg = apputil::OpenAt(store, app.c_str(), O_RDONLY | O_DIRECTORY);
  if (!pkg.Ok()) return pkg.error.At("open", app);
  apputil::Result<UniqueFd> fd = OpenRegular(pkg.value.Get(), "MANIFEST");
  if (!fd.Ok()) return fd.error.At("open", shown);
  std::string text;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    const ssize_t n = read(fd.value.Get(), buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return apputil::Error::Sys("read", shown, errno);
    if (n == 0) break;
    // Tested before the append, so text never grows past kMaxManifest; a MANIFEST of exactly that
    // size is still accepted.
    if (text.size() + static_cast<size_t>(n) > kMaxManifest)
      return apputil::Error{"read", shown, "longer than 16 MiB"};
    text.append(buf.get(), static_cast<size_t>(n));
  }
  if (apputil::Status err = ParseManifest(text, out)) {
    // The parser does not know the application, so its name is put in front here: "MANIFEST:2"
    // becomes "broken/MANIFEST:2".
    err->path = app + "/" + err->path;
    return err;
  }
  return std::nullopt;
}

std::set<std::string> ConflictPaths(const Manifest& m, const Aliases& aliases) {
  std::set<std::string> out;
  for (const ManifestEntry& e : m.entries) {
    if (Shipped(e) && e.kind != 'd') out.insert(aliases.Canonical(SystemPath(e.path)));
  }
  return out;
}

std::set<std::string> NewConflictPaths(const Manifest& m, const Manifest& installed,
                                       const Aliases& aliases) {
  std::set<std::string> out = ConflictPaths(m, aliases);
  for (const ManifestEntry& e : installed.entries) {
    // Both sides are canonical, so an installed "usr/lib/x" also takes out a new "lib/x" where
    // /lib leads to /usr/lib.
    if (Shipped(e)) out.erase(aliases.Canonical(SystemPath(e.path)));
  }
  return out;
}

std::vector<Conflict> Conflicts(const Manifest& m, const Owners& owners, const Aliases& aliases) {
  std::vector<Conflict> out;
  for (const ManifestEntry& e : m.entries) {
    if (!Shipped(e) || e.kind == 'd') continue;
    const std::string path = SystemPath(e.path);
    // A path that was not among those given to FindOwners has no owner here, which is how
    // NewConflictPaths keeps an update's existing files out of the result. The conflict carries
    // the package's own spelling of the path, not the canonical one.
    const std::vector<Owner>& who = owners.Of(path, aliases);
    if (!who.empty()) out.push_back({path, who.front()});
  }
  return out;
}

std::string OwnerText(const Owner& o) {
  return (o.kind == Owner::Kind::kDebian ? "the Debian package " : "the application ") +
         apputil::Escaped(o.name);
}

std::string ConflictText(const Conflict& c) {
  return apputil::Escaped(c.path) + " belongs to " + OwnerText(c.owner) +
         "; --force-overwrite installs over it";
}

}  // namespace deploy
