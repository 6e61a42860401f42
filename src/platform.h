// What the program logic calls of the layer between it and its operating
// system.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The outcome of a platform call: no error when code is 0; otherwise the path
// whose creation failed and the system's own code (errno, GetLastError()).
// path points into the text given to the call that produced it.
struct Error {
  std::string_view path;
  std::uint32_t code = 0;

  explicit operator bool() const { return code != 0; }
};

// Makes path and every missing parent with the given mode bits. A directory
// that is already there, or that another process makes meanwhile, is success.
// Never prints.
Error MakePath(std::string_view path, unsigned mode);

// Writes text and a line feed to standard output in one request. A failed
// write is not reported.
void PrintLine(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS mkdir PATH: CAUSE" and a line feed to standard
// error in one request, then ends the process with status 1.
[[noreturn]] void Fatal(const Error& err);

}  // namespace platform
