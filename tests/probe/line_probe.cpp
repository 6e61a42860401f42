// Writes kLineInScripts through the platform layer, so that tests can watch
// how a console, a pipe or a file receives it: "out" (the default) as a line
// on standard output, "err" as the failure line that names it.
#include "line_probe.h"

#include <string_view>

#include "system.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "err") {
    platform::Fatal({kLineInScripts, platform::kNotDirectory});
  }
  platform::PrintLine(kLineInScripts);
}
