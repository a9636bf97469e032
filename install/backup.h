#pragma once

#include <string>
#include <vector>

#include "apputil/error.h"
#include "install/context.h"

namespace install {

/// The names tar is given for the "back_list" patterns `patterns` (apputil::BackListPatterns): each
/// pattern's matches (apputil::ExpandPatterns) (the pattern itself when it
/// matches nothing), and a symbolic link to a directory replaced by the directory it leads to
/// when root owns every link on the way (another user's link is archived as a link).
std::vector<std::string> ArchiveNames(const std::vector<std::string>& patterns);

/// Saves the configuration named in "back_list" into the backup archive (tar with bzip2, holes
/// of sparse files kept where tar is GNU tar), written beside it in the work directory readable
/// by root alone, read back, flushed and renamed into place; tar is handed the names and the
/// archive through descriptors. Nothing is run when the list is missing or names nothing, or when
/// an archive left by an interrupted run is still there (it is restored instead; one whose restore
/// failed was set aside by that restore, so every other run makes its own). An error for an
/// unopenable list, or for an archive that cannot be written whole (none is left then).
apputil::Status backup_config(const Context& ctx);

/// Removes what unfinished runs left in the work directory: this application's archive under a
/// temporary name (the archive's name, "-" and 14 digits) and its unpacked copy
/// (RemoveUnpacked).
void RemoveLeftovers(const Context& ctx);

}  // namespace install
