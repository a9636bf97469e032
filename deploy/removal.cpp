/*
 * Removes an installed application in two passes below a root descriptor. PlanRemoval walks the
 * manifest, asks the owner table and the disk about its paths, and returns ordered steps plus the
 * lines to tell the reader. ExecuteRemoval looks at each step's entry again, since the host may
 * have changed in between, and unlinks it through the directory descriptor that look opened. Both
 * passes use Look to reach an entry and Held to hash it, so they judge content by one rule. A step
 * that fails is recorded and the later ones still run.
 */
#include "deploy/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/path.h"
#include "apputil/paths.h"
#include "apputil/text.h"

namespace deploy {

namespace {

using apputil::UniqueFd;

// An entry of the system reached through its directory's descriptor.
struct Found {
  UniqueFd parent;
  std::string leaf;
  bool exists = false;
  // The entry's own data, for a link not its target's; it stays zeroed unless `exists` is true.
  struct stat st {};
  apputil::Status error;
};

// Takes an absolute path and ends in one of three ways: found, absent (`exists` false, no error)
// or unknown (`error` set, `exists` false as well).
Found Look(int root, const std::string& path) {
  Found f;
  const std::string rel = path.substr(1);
  f.leaf = apputil::PathBase(rel);
  apputil::Result<UniqueFd> parent = apputil::OpenDirSafely(root, apputil::PathDir(rel));
  if (!parent.Ok()) {
    const int code = parent.error.Code();
    // A directory missing on the way, or something else in its place, means the entry is absent
    // too, which is no error.
    if (code != ENOENT && code != ENOTDIR)
      f.error = parent.error.At("open", apputil::PathDir(path));
    return f;
  }
  f.parent = std::move(parent.value);
  if (fstatat(f.parent.Get(), f.leaf.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) == 0) {
    f.exists = true;
  } else if (errno != ENOENT) {
    f.error = apputil::Error::Sys("stat", path, errno);
  }
  return f;
}

// The SHA-256 of what the entry holds: a regular file's bytes or a link's text; "" for anything
// else or when it cannot be read.
std::string Held(const Found& f) {
  if (S_ISLNK(f.st.st_mode)) {
    apputil::Result<std::string> text = apputil::ReadLinkAt(f.parent.Get(), f.leaf.c_str());
    return text.Ok() ? Sha256Hex(text.value) : "";
  }
  if (!S_ISREG(f.st.st_mode)) return "";
  // Non-blocking, so that a FIFO put there since Look cannot hang the open; the kind is checked
  // again on the opened descriptor.
  apputil::Result<UniqueFd> fd =
      apputil::OpenAt(f.parent.Get(), f.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  std::string sum;
  if (!fd.Ok() || fstat(fd.value.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      Sha256Fd(fd.value.Get(), "", sum))
    return "";
  return sum;
}

// True when `kind` ('f' or 'l') and the entry's own kind agree.
bool SameKind(char kind, const struct stat& st) {
  return kind == 'f' ? S_ISREG(st.st_mode) : S_ISLNK(st.st_mode);
}

std::string OwnerWords(const Owner& o) {
  return (o.kind == Owner::Kind::kDebian ? "the Debian package " : "the application ") +
         apputil::Escaped(o.name);
}

bool UnderRoot(const std::string& path) { return apputil::PathDir(path) == "/"; }

}  // namespace

std::set<std::string> RemovalPaths(const Manifest& m, const Aliases& aliases) {
  std::set<std::string> out;
  for (const ManifestEntry& e : m.entries) {
    if (Shipped(e)) out.insert(aliases.Canonical(SystemPath(e.path)));
  }
  return out;
}

RemovalPlan PlanRemoval(int root, const std::string& app, const Manifest& m, const Owners& owners,
                        const Aliases& aliases, bool purge) {
  RemovalPlan plan;
  // Gathered before the main loop because the 'c' line is separate from the file's 'f' line and
  // may come after it. The views point into `m`, which outlives the set.
  std::set<std::string_view> conffiles;
  for (const ManifestEntry& e : m.entries) {
    if (e.kind == 'c') conffiles.insert(e.path);
  }
  std::vector<Removal> dists, dirs;
  for (const ManifestEntry& e : m.entries) {
    if (!Shipped(e)) continue;
    const std::string path = SystemPath(e.path);
    if (UnderRoot(path)) continue;
    const std::vector<Owner>& who = owners.Of(path, aliases);
    if (e.kind == 'd') {
      // Planned without a look at the disk: whether the directory is empty is known only once the
      // files are gone.
      if (who.empty()) dirs.push_back({path, 'd', ""});
      continue;
    }
    if (!who.empty()) {
      plan.said.push_back("kept " + apputil::Escaped(path) + ": it belongs to " +
                          OwnerWords(who.front()));
      continue;
    }
    const bool conffile = conffiles.count(e.path) > 0;
    if (conffile) {
      const std::string dist = path + ".dist";
      const Found d = Look(root, dist);
      // Decided before the configuration file is looked at, so the .dist goes even when that file
      // is edited and kept, or already missing.
      if (d.exists && !S_ISDIR(d.st.st_mode)) dists.push_back({dist, 'x', ""});
    }
    const Found f = Look(root, path);
    if (f.error) {
      plan.said.push_back("kept " + apputil::Escaped(path) + ": " +
                          apputil::Escaped(f.error->Text()));
      continue;
    }
    if (!f.exists) continue;
    // The kind is compared as well as the hash, because a regular file holding "app" and a link to
    // "app" hash alike.
    if (SameKind(e.kind, f.st) && Held(f) == e.sha256) {
      plan.steps.push_back({path, e.kind, e.sha256});
    } else if (conffile && purge && !S_ISDIR(f.st.st_mode)) {
      plan.steps.push_back({path, 'x', ""});
    } else if (conffile) {
      plan.said.push_back("kept the local " + apputil::Escaped(path) +
                          " (edited); --purge removes it");
    } else {
      plan.said.push_back("kept " + apputil::Escaped(path) + " (changed since it was installed)");
    }
  }
  plan.steps.insert(plan.steps.end(), dists.begin(), dists.end());
  // Deepest first: a directory sorts after every directory above it.
  std::sort(dirs.begin(), dirs.end(),
            [](const Removal& a, const Removal& b) { return a.path > b.path; });
  // After the files, since a directory can go only when empty: /usr/share/app/doc, then
  // /usr/share/app, then /usr/share.
  plan.steps.insert(plan.steps.end(), dirs.begin(), dirs.end());
  for (const std::string& record :
       {apputil::UninstallListPath(app), apputil::VersionFilePath(app)}) {
    const Found f = Look(root, record);
    if (f.exists && !S_ISDIR(f.st.st_mode)) plan.steps.push_back({record, 'x', ""});
  }
  return plan;
}

RemovalDone ExecuteRemoval(int root, const RemovalPlan& plan) {
  RemovalDone done;
  for (const Removal& step : plan.steps) {
    // Checked here too, so the rule holds for whatever plan is passed in.
    if (UnderRoot(step.path)) continue;
    const Found f = Look(root, step.path);
    if (f.error) {
      done.failed.push_back(f.error->Text());
      continue;
    }
    if (!f.exists) continue;
    const std::string shown = apputil::Escaped(step.path);
    if (step.kind == 'd') {
      if (!S_ISDIR(f.st.st_mode)) continue;
      if (unlinkat(f.parent.Get(), f.leaf.c_str(), AT_REMOVEDIR) == 0) {
        // The kernel tests for emptiness as it removes, so no listing is needed. EEXIST is another
        // way to report a directory that is not empty, and EBUSY covers one in use, such as a
        // mount point.
        done.removed.push_back(step.path);
      } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT && errno != EBUSY) {
        done.failed.push_back(apputil::Error::Sys("remove", step.path, errno).Text());
      }
      continue;
    }
    // An 'x' step carries no hash, so for it only a directory is refused.
    if (S_ISDIR(f.st.st_mode) ||
        (step.kind != 'x' && (!SameKind(step.kind, f.st) || Held(f) != step.sha256))) {
      done.failed.push_back(shown + " changed while it was being removed; kept");
      continue;
    }
    if (unlinkat(f.parent.Get(), f.leaf.c_str(), 0) == 0) {
      done.removed.push_back(step.path);
    } else if (errno != ENOENT) {
      done.failed.push_back(apputil::Error::Sys("remove", step.path, errno).Text());
    }
  }
  return done;
}

}  // namespace deploy
