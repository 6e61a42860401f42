// What the POSIX runner's process and fixture files share: the system's
// own messages, pseudo-terminals, and the time zone every copy runs in.
#pragma once

#include <ctime>
#include <string>

namespace blackbox {

// Fourteen hours east of UTC, so that a head in UTC, or in the machine's own
// zone, shows.
inline constexpr const char* kZone = "TZ=XYZ-14";
inline constexpr time_t kZoneOffset = time_t{14} * 3600;

// "CALL: message" for errno; with a path, "CALL PATH: message".
std::string Failed(const char* call);
std::string Failed(const char* call, const std::string& path);

// The master side of a new pseudo-terminal, or -1.
int OpenTerminal();

}  // namespace blackbox
