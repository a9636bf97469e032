#include <signal.h>

#include "install/output.h"
#include "install/run.h"

int main(int argc, char** argv) {
  // A reader that goes away must not stop an installation half way.
  signal(SIGPIPE, SIG_IGN);

  install::Context ctx;
  if (auto err = install::StartUp(argc > 0 ? argv[0] : "", ctx)) install::FatalStop(*err);
  if (auto err = install::PrepareWorkDir(install::kWorkDir)) install::FatalStop(*err);

  install::Say("install complete!!!\n");
  return 0;
}
