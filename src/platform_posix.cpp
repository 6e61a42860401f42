// The platform layer on POSIX systems.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "system.h"

namespace platform {

namespace {

// The system takes zero-terminated paths; returns 0, or the code the system
// would give for a path it cannot take.
int ToCPath(std::string_view path, char (&out)[PATH_MAX]) {
  if (path.size() >= sizeof out) return ENAMETOOLONG;
  // A zero byte would quietly cut the path short and aim the call elsewhere.
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  std::copy(path.begin(), path.end(), out);
  out[path.size()] = '\0';
  return 0;
}

}  // namespace

const std::uint32_t kNotDirectory = ENOTDIR;

bool IsSeparator(char c) { return c == '/'; }

PathKind Inspect(std::string_view path) {
  char cPath[PATH_MAX];
  struct stat st;
  if (ToCPath(path, cPath) != 0 || stat(cPath, &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
}

std::uint32_t MakeOneDir(std::string_view path, unsigned mode) {
  char cPath[PATH_MAX];
  if (int code = ToCPath(path, cPath); code != 0) return code;
  return mkdir(cPath, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

std::string_view CauseText(std::uint32_t code, std::span<char, kCauseCapacity> /*buffer*/) {
  // The program never sets a locale, so this is the C locale's wording.
  return strerror(static_cast<int>(code));
}

LocalTime Now() {
  const time_t now = time(nullptr);
  // localtime_r need not read TZ by itself; tzset makes sure it has.
  tzset();
  struct tm local = {};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

void WriteLine(Stream stream, std::span<const std::string_view> pieces) {
  // A reader that has gone away must cost us the line, not the exit status.
  signal(SIGPIPE, SIG_IGN);
  const int fd = stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  // Our lines have at most six pieces, and go in one request; more would go
  // in several, all of them.
  struct iovec iov[8];
  while (!pieces.empty()) {
    const std::size_t count = std::min(pieces.size(), std::size(iov));
    for (std::size_t i = 0; i < count; ++i) {
      iov[i].iov_base = const_cast<char*>(pieces[i].data());
      iov[i].iov_len = pieces[i].size();
    }
    const ssize_t written = writev(fd, iov, static_cast<int>(count));
    static_cast<void>(written);
    pieces = pieces.subspan(count);
  }
}

void Exit(int status) { _exit(status); }

}  // namespace platform
