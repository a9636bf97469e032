/*
 * Answers three read-only questions about the package store and hands each back as an Answer that
 * the caller prints. VerifyApp and FilesOf share InstalledManifest, which checks the caller and
 * the name, opens the store and reads one MANIFEST; OwnerOf instead searches the store for a path.
 * A failure at any step becomes an Answer holding just an outcome, while a successful listing sets
 * `listing`, on which main returns 0 without looking at the outcome.
 */
#include "deploy/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/path.h"
#include "apputil/text.h"
#include "deploy/audit.h"
#include "deploy/owners.h"
#include "deploy/passes.h"

namespace deploy {

namespace {

Answer Ends(Outcome o) {
  Answer a;
  a.outcome = std::move(o);
  return a;
}

// The listing's lines, or with --json {"KEY": [...]} after the fields `head`.
Answer Listing(const Options& o, const std::string& head, const std::string& key,
               const std::vector<std::string>& lines) {
  Answer a;
  a.listing = true;
  if (!o.json) {
    for (const std::string& l : lines) a.text += apputil::Escaped(l) + "\n";
    return a;
  }
  // `head` has to bring its own trailing comma and space: with head `"app": "x", `, key `files`
  // and two paths the text is {"app": "x", "files": ["/a", "/b"]}. No lines give an empty array.
  a.text = "{" + head + "\"" + key + "\": [";
  for (size_t i = 0; i < lines.size(); ++i)
    a.text += (i ? ", " : "") + apputil::JsonQuoted(lines[i]);
  a.text += "]}\n";
  return a;
}

// The package store, when there is one: a missing store holds no application.
apputil::Result<apputil::UniqueFd> OpenStore(const Options& o) {
  return apputil::OpenDirSafely(AT_FDCWD, apputil::PathClean(o.dir));
}

// The MANIFEST of the installed application o.arg, or the outcome that says why there is none.
Made<Manifest> InstalledManifest(const Options& o, apputil::UniqueFd& store) {
  if (geteuid() != 0) return {{}, Failed("must run as root")};
  // The name must pass before it is used as a path relative to the store descriptor below.
  if (!ValidApp(o.arg))
    return {{}, Failed("bad application name '" + apputil::Escaped(o.arg) + "'")};
  apputil::Result<apputil::UniqueFd> opened = OpenStore(o);
  struct stat st;
  // A missing store and a missing entry in it both mean "not installed". errno counts only when
  // fstatat has failed; any other failure there is left for ReadStoreManifest to meet.
  const bool gone = opened.Ok()
                        ? fstatat(opened.value.Get(), o.arg.c_str(), &st, 0) != 0 && errno == ENOENT
                        : opened.error.Code() == ENOENT;
  if (gone) return {{}, Failed(o.arg + " is not installed")};
  if (!opened.Ok()) {
    return {{}, Failed(apputil::Escaped(opened.error.At("open", o.dir).Text()))};
  }
  store = std::move(opened.value);
  Manifest m;
  if (apputil::Status err = ReadStoreManifest(store.Get(), o.arg, m)) {
    // The error's path is relative to the store, so the store's directory is put in front for the
    // message.
    err->path = apputil::PathJoin(o.dir, err->path);
    return {{}, Failed(apputil::Escaped(err->Text()))};
  }
  return {std::move(m), std::nullopt};
}

}  // namespace

Answer VerifyApp(const Options& o) {
  apputil::UniqueFd store;
  Made<Manifest> m = InstalledManifest(o, store);
  if (m.error) return Ends(*m.error);
  apputil::UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return Ends(Failed(apputil::Error::Sys("open", "/", errno).Text()));
  // The installer writes under the umask it inherits from deploy.
  Expect expect;
  expect.umask = apputil::Umask();
  const std::vector<Difference> found = VerifyShipped(root.Get(), m.value, expect);
  Answer a;
  // Set even when nothing differs, so an empty list is still present in the outcome.
  a.outcome.differences.emplace();
  for (const Difference& d : found) {
    a.text += DifferenceText(d) + "\n";
    a.outcome.differences->push_back(DifferenceJson(d));
  }
  a.outcome.app = o.arg;
  if (found.empty()) {
    a.outcome.ending = Ending::kVerified;
    a.outcome.warn = false;
  } else {
    a.outcome.ending = Ending::kDiffers;
    a.outcome.reason = o.arg + ": " + std::to_string(found.size()) + " of its shipped paths " +
                       (found.size() == 1 ? "differs" : "differ") + " from its MANIFEST";
  }
  // With --json main prints the outcome as JSON on standard output, and the differences travel in
  // it; the plain lines would spoil that.
  if (o.json) a.text.clear();
  return a;
}

Answer FilesOf(const Options& o) {
  apputil::UniqueFd store;
  Made<Manifest> m = InstalledManifest(o, store);
  if (m.error) return Ends(*m.error);
  return Listing(o, "\"app\": " + apputil::JsonQuoted(o.arg) + ", ", "files",
                 ShippedFiles(m.value));
}

Answer OwnerOf(const Options& o) {
  if (geteuid() != 0) return Ends(Failed("must run as root"));
  if (o.arg.empty() || o.arg[0] != '/')
    return Ends(Failed("--owner " + apputil::Escaped(o.arg) + ": must be an absolute path"));
  apputil::Result<apputil::UniqueFd> store = OpenStore(o);
  // A missing store is no error here: it leaves `apps` empty and ends as "no application shipped
  // it".
  if (!store.Ok() && store.error.Code() != ENOENT)
    return Ends(Failed(apputil::Escaped(store.error.At("open", o.dir).Text())));
  apputil::UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> unread;
  const std::vector<std::string> apps =
      store.Ok() ? ShippedBy(store.value.Get(), o.arg, Aliases::Read(root.Get()), unread)
                 : std::vector<std::string>{};
  Answer a = apps.empty()
                 ? Ends(Failed(apputil::Escaped(o.arg) + ": no application shipped it"))
                 : Listing(o, "\"path\": " + apputil::JsonQuoted(o.arg) + ", ", "apps", apps);
  // Added after the answer is chosen, so a hit and a miss both carry them, and the status stays as
  // it was.
  for (const std::string& why : unread) {
    a.warnings += "deploy: warning: " + apputil::Escaped(why) + "\n";
  }
  return a;
}

}  // namespace deploy
