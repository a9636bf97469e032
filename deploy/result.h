#pragma once

// The outcome of one deploy command, as a value: printed once at the end, as text and as JSON.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/preview.h"

namespace deploy {

struct Result {
  /// The status record's result word: installed, installed with errors, unchanged, rolled back,
  /// stopped, refused; "failed" when deploy could not do its work.
  std::string result = "failed";
  int exit_status = 1;
  std::optional<std::string> app, version, previous_version, log;
  bool rolled_back = false;
  /// The final message without "deploy: " (lines after the first go as they are); "" for none.
  std::string message;
  bool to_stderr = true;            ///< the final message is a warning
  bool shown = false;               ///< the final message was printed already
  std::vector<std::string> errors;  ///< the run's [Error] and [Failed] lines
  /// Configuration files the host changed and kept, the package's version beside as PATH.dist.
  std::vector<std::string> conffiles_kept;
  /// Processes still running code this run replaced or removed.
  struct Stale {
    long pid;
    std::string name, path;
  };
  std::vector<Stale> stale_processes;
  bool checked = false;  ///< --check: changes (and with diff, diffs) are part of it
  std::vector<Change> changes;
  std::optional<std::string> diffs;
};

/// A JSON string literal ("null" for nullopt).
std::string JsonString(std::string_view s);
std::string JsonOrNull(const std::optional<std::string>& s);

/// The processes of `r` as a JSON array.
std::string StaleJson(const Result& r);

/// The one JSON object of --json, with a newline.
std::string ToJson(const Result& r);

}  // namespace deploy
