#include <string_view>

#include "platform.h"

namespace {

constexpr std::string_view kDirPath = "cctv/abc";
constexpr std::string_view kGreeting = "Hello Go";

// Returns only when dirPath names a directory; otherwise the process ends
// here with status 1.
void MakeDir(std::string_view dirPath) {
  const platform::Error err = platform::MakePath(dirPath, 0777);
  if (err) platform::Fatal(err);
}

}  // namespace

int main() {
  MakeDir(kDirPath);
  platform::PrintLine(kGreeting);
}
