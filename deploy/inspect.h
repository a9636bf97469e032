#pragma once

// The administrator's questions about what deploy installed, answered from the package store
// without changing anything: is APP as it shipped (--verify), what did it ship (--files), which
// application shipped PATH (--owner).

#include <string>

#include "deploy/options.h"
#include "deploy/outcome.h"

namespace deploy {

/// An answer: the text for standard output and how the command ends. A listing (--files,
/// --owner) that succeeded is the whole answer, status 0: its text, with --json one JSON object.
struct Answer {
  std::string text;
  std::string warnings;  ///< lines for standard error, "deploy: " before each
  bool listing = false;
  Outcome outcome;
};

/// deploy --verify APP: a line per shipped path that differs from APP's MANIFEST in the store
/// `o.dir`; "verified" (0) when none does, "differs" (2) otherwise.
Answer VerifyApp(const Options& o);

/// deploy --files APP: the system paths APP's MANIFEST ships, a line each.
Answer FilesOf(const Options& o);

/// deploy --owner PATH: the applications whose MANIFEST ships PATH, a line each; status 1 when
/// none does.
Answer OwnerOf(const Options& o);

}  // namespace deploy
