// The parts of the platform layer that read the same on every system.
#include <charconv>
#include <iterator>
#include <limits>

#include "system.h"

namespace platform {

namespace {

// Writes value in decimal, zero-padded on the left to width digits.
char* PutNumber(char* out, const char* end, int value, int width) {
  char digits[16] = {};
  // Room for any int, sign and all, so to_chars cannot fail.
  static_assert(std::numeric_limits<int>::digits10 + 2 < sizeof digits);
  const char* last = std::to_chars(digits, std::end(digits), value).ptr;
  for (auto length = last - digits; length < width && out != end; ++length) *out++ = '0';
  for (const char* digit = digits; digit != last && out != end; ++digit) *out++ = *digit;
  return out;
}

char* PutChar(char* out, const char* end, char c) {
  if (out != end) *out++ = c;
  return out;
}

}  // namespace

std::string_view ParentOf(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  if (end == 0) return {};
  return path.substr(0, end - 1);
}

Error MakePath(std::string_view path, unsigned mode) {
  switch (Inspect(path)) {
    case PathKind::kDirectory:
      return {};
    case PathKind::kOther:
      return {path, kNotDirectory};
    case PathKind::kMissing:
      break;
  }
  if (std::string_view parent = ParentOf(path); !parent.empty()) {
    if (Error err = MakePath(parent, mode)) return err;
  }
  const std::uint32_t code = MakeOneDir(path, mode);
  // Another process may have made it between our look and our mkdir; what
  // the caller wants is the directory, not to have been the one who made it.
  if (code != 0 && Inspect(path) != PathKind::kDirectory) return {path, code};
  return {};
}

std::size_t WholeCharacters(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text.size();
  std::size_t end = most;
  const auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0u) == 0x80u;
  };
  // A character is at most four bytes; past that the text is no UTF-8, and
  // any cut will do.
  while (end > 0 && most - end < 3 && continues(end)) --end;
  return end > 0 && !continues(end) ? end : most;
}

void PrintLine(std::string_view text) {
  const std::string_view pieces[] = {text, "\n"};
  WriteLine(Stream::kOut, pieces);
}

std::size_t FormatHead(const LocalTime& time, std::span<char, kHeadCapacity> out) {
  const char* end = out.data() + out.size();
  char* p = out.data();
  p = PutNumber(p, end, time.year, 4);
  p = PutChar(p, end, '/');
  p = PutNumber(p, end, time.month, 2);
  p = PutChar(p, end, '/');
  p = PutNumber(p, end, time.day, 2);
  p = PutChar(p, end, ' ');
  p = PutNumber(p, end, time.hour, 2);
  p = PutChar(p, end, ':');
  p = PutNumber(p, end, time.minute, 2);
  p = PutChar(p, end, ':');
  p = PutNumber(p, end, time.second, 2);
  p = PutChar(p, end, ' ');
  return static_cast<std::size_t>(p - out.data());
}

void Fatal(const Error& err) {
  char head[kHeadCapacity];
  // Static, not on the stack: a frame this large would be probed page by
  // page. Fatal runs once, and last.
  static char causeBuffer[kCauseCapacity];
  const std::string_view cause = CauseText(err.code, causeBuffer);
  // CauseText strips the cause's trailing line ends, so the line ends in
  // this one line feed.
  const std::string_view pieces[] = {
      {head, FormatHead(Now(), head)}, "mkdir ", err.path, ": ", cause, "\n",
  };
  WriteLine(Stream::kErr, pieces);
  Exit(1);
}

}  // namespace platform
