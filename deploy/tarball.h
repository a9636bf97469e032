#pragma once

// Package tarballs, read once and unpacked in-process: the one tar reader of deploy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/error.h"

namespace deploy {

/// One entry of a tarball, its extended headers applied.
struct TarEntry {
  std::string name;      ///< as the tarball gives it
  std::string path;      ///< without "./", empty elements and a trailing "/"; "" for "./" itself
  std::string linkname;  ///< a link's text
  char type = 0;         ///< '0' a regular file, '2' a symbolic link, '5' a directory
  unsigned mode = 0;     ///< permission bits
  uint64_t size = 0;     ///< the data's length (0 for links and directories as packages hold them)
};

/// Sees each piece of a file's data before it is written; an error stops the write.
using DataCheck = std::function<apputil::Status(std::string_view)>;

/// The gzip-compressed tar file `tarball`, read once, entry by entry, every entry made below the
/// directory `into` (a descriptor the caller opened) relative to descriptors and never through a
/// symbolic link. Files and directories are root's (the tarball's owners are ignored) with the
/// tarball's permission bits; links keep their text.
///
/// Refused by Next, with an error naming the entry (op "unpack", the entry's name as path): an
/// absolute name, a ".." element, a name met twice, a hard link, a device, a FIFO or a socket, a
/// sparse file or another kind of entry, a name over 4095 bytes or 256 levels deep, a name or a
/// link's text that a pax record and a GNU long name give differently. Refused with
/// op "read" and `tarball` as path: a stream that is truncated or corrupt, trailing data that is
/// not zeros after the tar's end or the gzip data, extended headers over 1 MiB in total before
/// one entry, a size whose padding would overflow, a global extended header that sets a path, a
/// link's text or a size. By Make: a path below a link or a file (op "unpack"). Read: ustar, GNU
/// long names and link names ('L', 'K') and pax headers ('x': path, linkpath, size); several gzip
/// members in a row. An entry's extended headers apply to it alone.
class TarReader {
 public:
  TarReader(std::string tarball, int into);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  /// The next entry into `e`, its data not yet read; `end` true (and `e` untouched) after the
  /// tar's end blocks and nothing but zeros after them.
  apputil::Status Next(TarEntry& e, bool& end);
  /// The current entry's data into `out` (the caller bounds e.size first).
  apputil::Status Read(std::string& out);
  /// The current entry's data read and dropped.
  apputil::Status Skip();
  /// Makes the current entry below `into`: a directory, a link, or a file whose data passes
  /// through `check` (when given) piece by piece before each piece is written. Directories the
  /// tarball names no entry for are made on the way with mode 0755.
  apputil::Status Make(const TarEntry& e, const DataCheck& check = nullptr);
  /// Makes an entry met earlier, `e`, a file with `data` (as Read gave it), leaving the stream
  /// where it is.
  apputil::Status MakeEarlier(const TarEntry& e, std::string_view data = {});
  /// Gives each directory made its mode, the deepest first; after the last entry.
  apputil::Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Unpacks the whole of `tarball` into the empty directory `into` with TarReader, refusing what
/// it refuses. `names` receives each entry's name as the tarball gives it, without a leading
/// "./", in the tarball's order ("./" itself, the directory unpacked into, is not an entry).
apputil::Status Unpack(const std::string& tarball, int into, std::vector<std::string>& names);

}  // namespace deploy
