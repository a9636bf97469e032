/*
 * Writes straight to the standard descriptors and ignores failed writes.
 */
#include "install/output.h"

#include <unistd.h>

#include "apputil/fd.h"
#include "apputil/fs.h"

namespace install {

void Say(std::string_view text) { (void)apputil::WriteAll(STDOUT_FILENO, text); }

void FatalStop(const apputil::Error& error) {
  (void)apputil::WriteAll(STDERR_FILENO, apputil::LocalStamp() + " " + error.Text() + "\n");
  // _exit skips destructors and exit handlers, so none of them runs after the message.
  _exit(1);
}

}  // namespace install
