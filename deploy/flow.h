#pragma once

// One deploy command from its parsed options to its result. The caller prints the result's
// message, then calls Finish, which keeps the record.

#include <memory>
#include <string>

#include "deploy/console.h"
#include "deploy/options.h"
#include "deploy/result.h"

namespace deploy {

class Flow {
 public:
  Flow(const Options& options, Console& console, int interrupt);
  ~Flow();

  /// deploy PACKAGE.tar.gz
  Result Install();
  /// deploy --rollback APP
  Result Rollback();
  /// After the final message was printed: the work area goes, the record and the system log
  /// get the result.
  void Finish(Result& result);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace deploy
