#pragma once

#include <cstdint>
#include <string>

namespace install {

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
/// "step":"..","description":""}, keys in that order, no white space.
std::string StatusDocument(const Loger& loger);

}  // namespace install
