// What each system file supplies to the common file, and what tests reach
// into. The build links exactly one system file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform.h"

namespace platform {

enum class PathKind { kMissing, kDirectory, kOther };

enum class Stream { kOut, kErr };

struct LocalTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// The system's code for "a path component is not a directory".
extern const std::uint32_t kNotDirectory;

// Room for the longest date and time head that FormatHead writes.
inline constexpr std::size_t kHeadCapacity = 48;

// Room for a cause text, trailing line ends stripped: the longest message
// that Windows' FormatMessageW returns (64 KB, so 32,768 UTF-16 units), at up
// to three UTF-8 bytes a unit.
inline constexpr std::size_t kCauseCapacity = std::size_t{3} * 32 * 1024;

bool IsSeparator(char c);

// What path names now; kMissing also when it cannot be looked at.
PathKind Inspect(std::string_view path);

// Makes the one directory path; returns 0 or the system's code.
std::uint32_t MakeOneDir(std::string_view path, unsigned mode);

// The system's description of code, without a trailing line end. It may be
// built in buffer, which must outlive the result.
std::string_view CauseText(std::uint32_t code, std::span<char, kCauseCapacity> buffer);

LocalTime Now();

// Sends the pieces, one after another, as one write request where the system
// can take them so. A failure is not reported.
void WriteLine(Stream stream, std::span<const std::string_view> pieces);

[[noreturn]] void Exit(int status);

// The path up to its last separator, trailing separators passed over first;
// empty when the path has a single component.
std::string_view ParentOf(std::string_view path);

// How many of the first bytes, no more than most, hold whole UTF-8 characters:
// where text can be cut without splitting one.
std::size_t WholeCharacters(std::string_view text, std::size_t most);

// Writes the log line's head, "YYYY/MM/DD HH:MM:SS ", and returns its length.
std::size_t FormatHead(const LocalTime& time, std::span<char, kHeadCapacity> out);

}  // namespace platform
