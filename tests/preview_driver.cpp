// A front end of the sealed preview for the tests: "deploy --check" with DEPLOY as the program
// run in the root, printed the way deploy prints a preview.
//
//   preview_driver DEPLOY [--diff] [--allow-unsigned] [--dir DIR] [--app APP] PACKAGE
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/error.h"
#include "deploy/preview.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DEPLOY [--diff] [--allow-unsigned] [--dir DIR] PACKAGE\n",
                 argv[0]);
    return 1;
  }
  deploy::PreviewRequest req;
  req.self = argv[1];
  req.store = "/opt/pkg";
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--diff") {
      req.diff = true;
    } else if (arg == "--allow-unsigned") {
      req.args.push_back(argv[i]);
    } else if ((arg == "--dir" || arg == "--app") && i + 1 < argc) {
      (arg == "--dir" ? req.store : req.app) = argv[++i];
      if (arg == "--dir") req.args.insert(req.args.end(), {"--dir", argv[i]});
    } else {
      req.tarball = argv[i];
    }
  }
  const deploy::PreviewResult r = deploy::Preview(req);
  if (!r.error.empty()) {
    std::fprintf(stderr, "deploy: %s\n", r.error.c_str());
    return 1;
  }
  std::fputs(r.output.c_str(), stderr);
  std::fputs(r.messages.c_str(), stderr);
  for (const deploy::Change& c : r.changes) {
    std::printf("%c %s%s%s\n", c.mark, apputil::Shown(c.path).c_str(), c.link.empty() ? "" : " -> ",
                apputil::Shown(c.link).c_str());
  }
  std::fputs(r.diffs.c_str(), stdout);
  return r.status == 3 ? 3 : 0;
}
