#pragma once

#include <set>
#include <string>
#include <string_view>

#include "install/context.h"

namespace install {

/// Puts the saved configuration back, when there is an archive: unpacked into a private
/// directory in the work directory, then each entry put in place as the tree update does (links
/// on the way followed only when root owns them; a file or link made under a companion name that
/// fits any legal name, with the archive's mode and owner, a file flushed, then renamed over the
/// target; a directory the archive holds gets its mode and owner back, made when missing), and
/// the archive deleted once the system is flushed. On any failure the archive is moved aside to
/// ARCHIVE.failed-YYYYMMDDhhmmss, where no later run restores it, and "[Error] restore ARCHIVE:
/// REASON: kept as NEWPATH" is printed.
void restore_config(const Context& ctx);

/// Removes the unpacked copy that a restore cut short left in the work directory.
void RemoveUnpacked(const Context& ctx);

/// The directories that the archive listing `listing` (tar -t's output, one member a line, in
/// GNU tar's escape quoting) holds as members, as relative paths without a trailing slash. The
/// directories above them that tar makes by itself when it unpacks are not among them.
std::set<std::string> MemberDirs(std::string_view listing);

}  // namespace install
