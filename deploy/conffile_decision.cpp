#include "deploy/conffile_decision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/fd.h"
#include "apputil/text.h"
#include "deploy/verify.h"

namespace deploy {

ConffileAction DecideConffile(std::string_view host_sha, std::string_view old_sha,
                              std::string_view new_sha) {
  if (host_sha.empty()) {
    // Nothing on the host: deleted there only when the installed package had shipped it.
    if (old_sha.empty()) return ConffileAction::kLeave;
    return new_sha == old_sha ? ConffileAction::kStayDeleted : ConffileAction::kStayDeletedWithDist;
  }
  if (new_sha == old_sha || host_sha == new_sha) return ConffileAction::kLeave;
  return host_sha == old_sha ? ConffileAction::kTakeNew : ConffileAction::kKeepWithDist;
}

std::string StaysDeletedText(const std::string& path) {
  return "deploy: " + apputil::Escaped(path) + " stays deleted, as this host left it";
}

apputil::Status UndoRecreated(int dir, const std::string& name, const std::string& new_sha,
                              const std::string& shown) {
  apputil::Result<apputil::UniqueFd> fd =
      apputil::OpenAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.Ok()) {
    if (fd.error.Code() == ENOENT || fd.error.Code() == ELOOP) return std::nullopt;
    return fd.error.At("open", shown);
  }
  struct stat st;
  if (fstat(fd.value.Get(), &st) != 0) return apputil::Error::Sys("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string sum;
  if (apputil::Status err = Sha256Fd(fd.value.Get(), shown, sum)) return err;
  if (sum != new_sha) return std::nullopt;
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return apputil::Error::Sys("remove", shown, errno);
  return std::nullopt;
}

}  // namespace deploy
