#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace install {

struct Context;

/// The run's progress as other programs read it; fields in document order.
struct Loger {
  int64_t Now = 0;       ///< package files installed so far
  int64_t Total = 0;     ///< files in the package tree, counted at start-up
  int64_t Complete = 0;  ///< 1 once completion has begun
  int64_t Reboot = 0;
  std::string Error;
  std::string Step;  ///< the phase under way
  std::string Description;
};

/// The compact JSON document: {"now":..,"total":..,"complete":..,"reboot":..,"error":"",
/// "step":"..","description":""}, keys in that order, no white space. Texts are escaped as JSON
/// needs, other bytes kept as they are; invalid UTF-8 becomes U+FFFD.
std::string StatusDocument(const Loger& loger);

/// Prints the status document of `ctx.loger` with "%s \n" and rewrites the status file
/// `ctx.json_file` with it (0644, written over the old document and cut to length, never through
/// a symbolic link). Failures to write the file are ignored. `said`, a message due right before
/// the document, goes to standard output in the same write. `ctx.json_length` keeps the file's
/// length, so that a document no shorter than the last one is not cut again.
void write_json_tofile(Context& ctx, std::string_view said = {});

}  // namespace install
