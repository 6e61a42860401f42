// What the POSIX runner's process and fixture files share.
#include "shared_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace blackbox {

std::string Failed(const char* call) { return std::string(call) + ": " + strerror(errno); }

std::string Failed(const char* call, const std::string& path) {
  return std::string(call) + " " + path + ": " + strerror(errno);
}

int OpenTerminal() {
  // O_NOCTTY keeps the new terminal from becoming the runner's controlling one, and O_CLOEXEC
  // keeps the master out of the programs it starts.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master == -1) return -1;
  // The other side can be opened only after both calls succeed.
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return -1;
  }
  return master;
}

}  // namespace blackbox
