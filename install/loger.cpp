#include "install/loger.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace install {

namespace {

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// Printable ASCII other than '"' and '\' stands for itself in a JSON string; any other text is
// left to the JSON library, which escapes it and replaces invalid UTF-8.
void AppendString(std::string& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && u != '"' && u != '\\';
  });
  if (!plain) {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

// Put together by hand: the document is written once per installed file, and building a JSON
// object for it cost more than all the rest of the per-file work in user space.
std::string StatusDocument(const Loger& loger) {
  std::string doc;
  doc.reserve(128 + loger.Error.size() + loger.Step.size() + loger.Description.size());
  doc += "{\"now\":";
  AppendInt(doc, loger.Now);
  doc += ",\"total\":";
  AppendInt(doc, loger.Total);
  doc += ",\"complete\":";
  AppendInt(doc, loger.Complete);
  doc += ",\"reboot\":";
  AppendInt(doc, loger.Reboot);
  doc += ",\"error\":";
  AppendString(doc, loger.Error);
  doc += ",\"step\":";
  AppendString(doc, loger.Step);
  doc += ",\"description\":";
  AppendString(doc, loger.Description);
  doc += '}';
  return doc;
}

}  // namespace install
