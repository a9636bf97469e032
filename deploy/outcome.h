#pragma once

// How one deploy command ends, as a value: main prints it once, as text or as JSON, and the sealed
// run of --check hands it to the preview encoded. Every exit status and result word is a row of
// kEndings; the Ansible module's result reader (module_utils/deploy_result.py, ENDINGS) holds the
// same rows, and a unit test holds the two tables together.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/preview.h"

namespace deploy {

/// Every way a deploy command ends.
enum class Ending {
  kInstalled,             ///< the package is installed, started and healthy
  kInstalledWithErrors,   ///< installed, but the installer printed [Error] or [Failed] lines
  kUnchanged,             ///< the same package was installed and healthy: nothing ran
  kRolledBack,            ///< deploy --rollback did what it was asked
  kRolledBackWithErrors,  ///< deploy --rollback, and the installer printed error lines
  kRolledBackAfterFault,  ///< the new package failed; the previous one is back and healthy
  kRolledBackSick,        ///< the new package failed; the previous one is back but fails too
  kRemoved,               ///< deploy --remove took the application away
  kStopped,               ///< the run stopped part way; the message says what state is left
  kInterrupted,           ///< deploy was told to stop by a signal
  kRefused,               ///< the package or request was refused; nothing changed
  kFailed,                ///< deploy could not do its work (usage, permissions, the lock)
  kVerified,              ///< deploy --verify: every shipped path is as its MANIFEST says
  kDiffers,               ///< deploy --verify: some shipped path is not
};

struct EndingRow {
  Ending ending;
  std::string_view word;  ///< the record's and --json's "result"
  int status;             ///< deploy's exit status
};

/// The one table of endings.
inline constexpr EndingRow kEndings[] = {
    {Ending::kInstalled, "installed", 0},
    {Ending::kInstalledWithErrors, "installed with errors", 2},
    {Ending::kUnchanged, "unchanged", 0},
    {Ending::kRolledBack, "rolled back", 0},
    {Ending::kRolledBackWithErrors, "rolled back", 2},
    {Ending::kRolledBackAfterFault, "rolled back", 4},
    {Ending::kRolledBackSick, "rolled back", 5},
    {Ending::kRemoved, "removed", 0},
    {Ending::kStopped, "stopped", 1},
    {Ending::kInterrupted, "stopped", 130},
    {Ending::kRefused, "refused", 3},
    {Ending::kFailed, "failed", 1},
    {Ending::kVerified, "verified", 0},
    {Ending::kDiffers, "differs", 2},
};

const EndingRow& RowOf(Ending e);

struct Outcome {
  Ending ending = Ending::kFailed;
  /// The final message without "deploy: ", display-safe (names escaped as they were put in);
  /// lines after the first are program output. "" for none.
  std::string reason;
  bool warn = true;     ///< the final message is a warning (standard error)
  bool shown = false;   ///< the final message was printed already
  bool output = false;  ///< the reason ends with a program's output: the record keeps its head
  std::optional<std::string> app, version, previous_version, log;
  std::vector<std::string> errors;  ///< the run's [Error] and [Failed] lines
  /// Configuration files the host changed and kept, the package's version beside as PATH.dist.
  std::vector<std::string> conffiles_kept;
  /// Processes still running code this run replaced or removed.
  struct Stale {
    long pid = 0;
    std::string name, path;
  };
  std::vector<Stale> stale_processes;
  bool checked = false;  ///< --check: the sealed run's outcome, with the changes it made
  std::vector<Change> changes;
  std::optional<std::string> diffs, made_diffs;  ///< of the package's changes, of those made
  /// deploy --verify: each difference as a JSON object (DifferenceJson).
  std::optional<std::vector<std::string>> differences;

  std::string_view Word() const { return RowOf(ending).word; }
  /// The exit status: the table's, but a preview's is 0 whatever its sealed run did (3 when that
  /// refused).
  int Status() const;
  bool RolledBack() const { return Word() == "rolled back"; }
};

/// An outcome with only its ending and reason.
Outcome EndWith(Ending e, std::string reason);

/// A JSON string literal of display-safe text (quotes, backslashes and control characters
/// escaped, nothing else changed).
std::string JsonString(std::string_view s);

/// The processes of `o` as a JSON array.
std::string StaleJson(const Outcome& o);

/// The one JSON object of --json, with a newline: valid UTF-8 whatever the names hold.
std::string ToJson(const Outcome& o);

/// The outcome as length-prefixed fields, for the sealed run's channel to the preview, and back;
/// false when `in` is not one.
std::string EncodeOutcome(const Outcome& o);
bool DecodeOutcome(std::string_view in, Outcome& o);

}  // namespace deploy
