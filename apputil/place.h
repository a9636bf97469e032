#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apputil/error.h"
#include "apputil/fd.h"

namespace apputil {

/// A name in a directory: the name `name` in the directory open at `dir`, and its whole path for
/// messages.
struct FileAt {
  int dir;
  const std::string& name;
  const std::string& path;
};

/// An owner to give what is put in place.
struct Owner {
  uid_t uid;
  gid_t gid;
};

/// The temporary name beside `dst` under which something new is made before it is renamed over
/// `dst`: the name with "-YYYYMMDDhhmmss" (the local time) appended. Where that would not fit in a
/// directory entry (NAME_MAX), the name is cut and a hash of the whole name put before the stamp,
/// so every legal name has a companion, and two names cut alike have different ones. The same
/// second gives the same companion.
struct Companion {
  std::string name, path;
  explicit Companion(const FileAt& dst);
};

/// The companion name of `name` at the time `stamp` ("YYYYMMDDhhmmss").
std::string CompanionName(std::string_view name, std::string_view stamp);

/// A new file for `dst`, made where it will lie and put there in one step: the content is written
/// into an unnamed file in the target directory (or, where the file system cannot make one, into
/// the companion name created exclusively: never through a link, never waiting on a pipe, never a
/// file someone else holds open), flushed, linked to the companion name and renamed over
/// whatever is at `dst`. Until then nothing of it is seen; dropped, it leaves nothing behind.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  /// Drops a file not put in place: its companion name, if it took one, is removed.
  ~NewFile();

  /// Makes the file for `dst` with `mode` (under the umask), open for writing, and for reading
  /// too when `readable` (to check what was written). With `named_ok` false, where only a named
  /// file could be made, an empty NewFile (not Valid) and no error: the caller makes it later,
  /// when a name may be seen. The error names the companion's path.
  static apputil::Result<NewFile, apputil::Status> Make(const FileAt& dst, mode_t mode,
                                                        bool named_ok = true,
                                                        bool readable = false);

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }

  /// Starts writing the content out to the disk without waiting: a flush later finds it done
  /// or under way, and flushes of many files share the file system's journal commits.
  void StartWriteOut() const;
  /// Flushes the content and the file's own metadata to the disk.
  apputil::Errno Flush() const;

  /// Gives the file the companion name of `dst`, unless Make had to name it: linked there, over
  /// whatever another process may have left at that name. The error names the companion's path.
  apputil::Status Link(const FileAt& dst);
  /// The companion name the file has (after Link, or a named Make), else "".
  const std::string& Name() const { return named_; }
  /// Closes the file and renames it from its companion name over `dst`. On failure the companion
  /// name is removed, and the error names it.
  apputil::Status Rename(const FileAt& dst);
  /// Link, then Rename.
  apputil::Status Place(const FileAt& dst);

 private:
  void Drop();

  apputil::UniqueFd fd_;
  int dir_ = -1;
  std::string named_;  // the companion name the file has, when it has one
};

/// Puts a new file at `dst` (NewFile): `fill` writes the content into it and gives it its mode
/// and owner (it is made 0600); the file is flushed unless `flush` is false (the caller then
/// flushes the file system before it relies on the content, and can redo the work until then).
/// The error of the step that failed, `fill`'s own included; nothing is left behind then.
apputil::Status PlaceFile(const FileAt& dst, const std::function<apputil::Status(int fd)>& fill,
                          bool flush = true);

/// Puts a new file holding `content` at `dst` (NewFile), made with `mode` under the umask and
/// flushed. The error of the step that failed; nothing is left behind then. The directory itself
/// is not flushed.
apputil::Status PlaceContent(const FileAt& dst, std::string_view content, mode_t mode);

/// What putting a link or a directory in place did.
enum class Placed {
  kKept,  ///< what was there already was right, or was left as it is
  kMade,  ///< made anew
};

/// Puts a symbolic link holding `text` at `dst`, given `owner` when one is asked for (through its
/// own descriptor: whoever can write the directory may swap the name meanwhile). A link that
/// holds `text` already (with that owner) is kept. Anything else there is replaced in one step:
/// the link is made at the companion name and renamed over it, so the name never goes missing;
/// an empty directory there is removed first (one with entries stays, and the error says so).
/// Errors name `dst`.
apputil::Result<Placed, apputil::Status> PlaceLink(
    const FileAt& dst, const std::string& text, const std::optional<Owner>& owner = std::nullopt);

/// The directory `dst`, open. When nothing is at its name it is made with exactly `mode`
/// (set-user-ID, set-group-ID and sticky included; nothing of the umask or of the parent's
/// set-group-ID applied) and `owner` when one is given: when mkdir alone cannot give it those
/// (special bits, bits the `umask` takes away, an owner, a set-group-ID parent), it is made at
/// its companion name, given them by descriptor and renamed into place, so it never appears with
/// others. Something already at the name is opened as OpenDirSafely opens it (a link that root
/// owns is followed; any other, or a file, gives ELOOP or ENOTDIR) and kept as it is. Errors name
/// `dst`. `umask` must be the process's file-creation mask (Context::umask): a directory whose
/// bits it would take away is then never made by mkdir alone.
struct OpenedDir {
  apputil::UniqueFd fd;
  Placed placed = Placed::kKept;
};
apputil::Result<OpenedDir, apputil::Status> PlaceDir(
    const FileAt& dst, mode_t mode, mode_t umask, const std::optional<Owner>& owner = std::nullopt);

/// Eight random letters and digits, for a name nobody can take in advance.
std::string RandomLetters();

/// Renames whatever is at `what` to the name `to` in the same directory, or, when something is
/// there already, to `to` followed by "-" and random letters: never over anything, tried afresh
/// with new letters until a name is free (a while, not for ever). The name it took; the rename's
/// error (naming `what`) otherwise.
apputil::Result<std::string, apputil::Status> MoveAside(const FileAt& what, const std::string& to);

}  // namespace apputil
