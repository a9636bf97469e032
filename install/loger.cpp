#include "install/loger.h"

#include <nlohmann/json.hpp>

namespace install {

std::string StatusDocument(const Loger& loger) {
  nlohmann::ordered_json doc;
  doc["now"] = loger.Now;
  doc["total"] = loger.Total;
  doc["complete"] = loger.Complete;
  doc["reboot"] = loger.Reboot;
  doc["error"] = loger.Error;
  doc["step"] = loger.Step;
  doc["description"] = loger.Description;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace install
