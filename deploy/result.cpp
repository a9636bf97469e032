/*
 * Renders a finished Result as one line of JSON, building the text by hand. ToJson fixes the order
 * of the keys and passes text values through JsonString, directly or by way of JsonOrNull, so that
 * quoting happens in a single place. The array of stale processes is built separately and embedded
 * as it is.
 */
#include "deploy/result.h"

#include <cstdio>

namespace deploy {

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string JsonOrNull(const std::optional<std::string>& s) { return s ? JsonString(*s) : "null"; }

std::string StaleJson(const Result& r) {
  std::string out = "[";
  for (size_t i = 0; i < r.stale_processes.size(); ++i) {
    const Result::Stale& p = r.stale_processes[i];
    // The separator is made a std::string first because two string literals cannot be joined with
    // +.
    out += std::string(i ? ", " : "") + "{\"pid\": " + std::to_string(p.pid) +
           ", \"name\": " + JsonString(p.name) + ", \"path\": " + JsonString(p.path) + "}";
  }
  return out + "]";
}

std::string ToJson(const Result& r) {
  // The reason is the message of a run that did not simply succeed (a preview's is the sealed
  // run's, whose own status is not the preview's).
  const bool success = r.result == "installed" || r.result == "unchanged";
  std::string out = "{\"result\": " + JsonString(r.result) +
                    ", \"exit_status\": " + std::to_string(r.exit_status) +
                    ", \"app\": " + JsonOrNull(r.app) + ", \"version\": " + JsonOrNull(r.version) +
                    ", \"previous_version\": " + JsonOrNull(r.previous_version) +
                    ", \"rolled_back\": " + (r.rolled_back ? "true" : "false") +
                    ", \"reason\": " + JsonString(success ? "" : r.message) +
                    ", \"log\": " + JsonOrNull(r.log) + ", \"errors\": [";
  for (size_t i = 0; i < r.errors.size(); ++i) out += (i ? ", " : "") + JsonString(r.errors[i]);
  out += "], \"conffiles_kept\": [";
  for (size_t i = 0; i < r.conffiles_kept.size(); ++i) {
    out += (i ? ", " : "") + JsonString(r.conffiles_kept[i]);
  }
  out += "], \"stale_processes\": " + StaleJson(r);
  // Without a check these keys are left out altogether, not written as null; "diffs" is also left
  // out when the check has none.
  if (r.checked) {
    out += ", \"changes\": [";
    for (size_t i = 0; i < r.changes.size(); ++i) {
      const Change& c = r.changes[i];
      out += std::string(i ? ", " : "") + "{\"change\": " + JsonString(std::string(1, c.mark)) +
             ", \"path\": " + JsonString(c.path) +
             ", \"link\": " + (c.link.empty() ? "null" : JsonString(c.link)) + "}";
    }
    out += "]";
    if (r.diffs) out += ", \"diffs\": " + JsonString(*r.diffs);
  }
  return out + "}\n";
}

}  // namespace deploy
