#include "install/clean.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/fs.h"
#include "apputil/listfile.h"
#include "install/output.h"
#include "install/uninstall.h"

namespace install {

namespace {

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
  const apputil::Result<apputil::UniqueFd> dir = apputil::OpenDirSafely(AT_FDCWD, parent);
  if (!dir.Ok()) return;
  const int fd = dir.value.Get();
  if (!dir_only && unlinkat(fd, name.c_str(), 0) == 0) return;
  if (dir_only || errno == EISDIR || errno == EPERM) unlinkat(fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void StartCleaning(Context& ctx) {
  ctx.loger.Step = "clean base space";
  write_json_tofile(ctx);
}

apputil::Status clean_base_space(Context& ctx) {
  const std::string list = ctx.Control("remove_list");
  if (!apputil::Exists(list)) return std::nullopt;
  auto remove_list = apputil::ReadList(list);
  if (remove_list.error) return remove_list.error;
  for (const std::string& entry : remove_list.entries) {
    Say("clean " + apputil::Shown(entry) + " \n");
    const bool whole = entry.find('\0') == std::string::npos;  // else it names another path
    if (!whole) continue;  // nor is it recorded: a reader of the list would see that other path
    Remove(entry);
    if (auto err = record_install_file(ctx, entry)) return err;
  }
  return std::nullopt;
}

}  // namespace install
