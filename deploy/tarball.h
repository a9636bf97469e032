#pragma once

// Package tarballs, read once and unpacked in-process.

#include <string>
#include <vector>

#include "apputil/error.h"

namespace deploy {

/// Unpacks the gzip-compressed tar file `tarball` into the empty directory `into` (a descriptor
/// the caller opened), reading it once. Every entry is made relative to descriptors and never
/// through a symbolic link; files and directories are root's (the tarball's owners are
/// ignored) with the tarball's permission bits; links keep their text. Refused, with an error
/// naming the entry: an absolute name, a ".." element, a name met twice, a hard link, a device,
/// a FIFO or a socket, a path below a link, another kind of entry (sparse files, volume labels),
/// a name over 4095 bytes or 256 levels deep (op "unpack", the entry's name as path); a stream
/// that is truncated or corrupt, or trailing data that is not zeros after the tar's end or the
/// gzip data (op "read", `tarball` as path). Directories the tarball names no entry for are made
/// with mode 0755. Read: ustar, GNU long names and link names ('L', 'K') and pax headers ('x',
/// 'g': path, linkpath, size); several gzip members in a row. `names` receives each entry's name
/// as the tarball gives it, without a leading "./", in the tarball's order ("./" itself, the
/// directory unpacked into, is not an entry).
apputil::Status Unpack(const std::string& tarball, int into, std::vector<std::string>& names);

}  // namespace deploy
