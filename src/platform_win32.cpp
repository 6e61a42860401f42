// The platform layer on Windows.
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <iterator>

#include "system.h"

namespace platform {

namespace {

// The longest path Windows takes, in UTF-16 units, before its terminating zero.
constexpr std::size_t kPathCapacity = 32767;

// The longest line: the head, "mkdir ", a path of kPathCapacity units at up to
// three UTF-8 bytes each, ": ", the cause and the line feed.
constexpr std::size_t kLineCapacity =
    kHeadCapacity + 6 + 3 * kPathCapacity + 2 + kCauseCapacity + 1;

// Where paths and lines are built for the system. Static, not on the stack: a
// frame this large would be probed page by page on every call. The program
// runs on one flow of control, so no two calls share them at once.
wchar_t pathUnits[kPathCapacity + 1];
char lineBytes[kLineCapacity];
wchar_t lineUnits[kLineCapacity];

// Windows takes UTF-16 paths; "/" is passed through, since the system
// accepts it between components. Returns 0 or the system's code, and leaves
// the path in pathUnits.
DWORD ToWidePath(std::string_view path) {
  // A zero byte would quietly cut the path short and aim the call elsewhere.
  if (path.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
  int length = 0;
  if (!path.empty()) {
    if (path.size() > INT_MAX) return ERROR_FILENAME_EXCED_RANGE;
    length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                 static_cast<int>(path.size()), pathUnits, kPathCapacity);
    if (length == 0) {
      const DWORD code = GetLastError();
      // Never cut short: a shorter path is another directory.
      return code == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : code;
    }
  }
  pathUnits[length] = L'\0';
  return 0;
}

// The system's message for code in language, line ends stripped and in
// UTF-8; empty when the system has none.
std::string_view SystemMessage(DWORD code, WORD language, std::span<char, kCauseCapacity> buffer) {
  wchar_t wide[kCauseCapacity];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, language, wide, static_cast<DWORD>(std::size(wide)), nullptr);
  while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n')) --length;
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), buffer.data(),
                                       static_cast<int>(buffer.size()), nullptr, nullptr);
  return {buffer.data(), static_cast<std::size_t>(size)};
}

// Sends bytes to handle and returns how many were taken, which falls short
// only of a UTF-8 sequence cut off at the end. A console gets UTF-16, which it
// shows whatever its code page; a file or pipe gets the bytes as they are.
std::size_t Send(HANDLE handle, bool console, std::string_view bytes, bool last) {
  DWORD written = 0;
  if (!console) {
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    return bytes.size();
  }
  std::size_t whole = bytes.size();
  if (!last) {
    // Keep a sequence that the next part completes for the next part.
    std::size_t lead = whole;
    const auto top = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]) & 0xC0u; };
    while (lead > 0 && whole - lead < 3 && top(lead - 1) == 0x80u) --lead;
    if (lead > 0 && top(lead - 1) == 0xC0u) whole = lead - 1;
  }
  const int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(whole),
                                        lineUnits, static_cast<int>(std::size(lineUnits)));
  WriteConsoleW(handle, lineUnits, static_cast<DWORD>(units), &written, nullptr);
  return whole;
}

}  // namespace

const std::uint32_t kNotDirectory = ERROR_PATH_NOT_FOUND;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

PathKind Inspect(std::string_view path) {
  if (ToWidePath(path) != 0) return PathKind::kMissing;
  const DWORD attributes = GetFileAttributesW(pathUnits);
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kDirectory : PathKind::kOther;
}

std::uint32_t MakeOneDir(std::string_view path, unsigned /*mode*/) {
  // Windows gives each new directory the access rights it assigns by
  // default; mode bits have no meaning here.
  if (DWORD code = ToWidePath(path); code != 0) return code;
  return CreateDirectoryW(pathUnits, nullptr) != 0 ? 0 : GetLastError();
}

std::string_view CauseText(std::uint32_t code, std::span<char, kCauseCapacity> buffer) {
  std::string_view text = SystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer);
  if (text.empty()) text = SystemMessage(code, 0, buffer);
  if (!text.empty()) return text;
  constexpr std::string_view kPrefix = "winapi error #";
  char* p = std::copy(kPrefix.begin(), kPrefix.end(), buffer.data());
  p = std::to_chars(p, buffer.data() + buffer.size(), code).ptr;
  return {buffer.data(), static_cast<std::size_t>(p - buffer.data())};
}

LocalTime Now() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

void WriteLine(Stream stream, std::span<const std::string_view> pieces) {
  const HANDLE handle = GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  const bool console = GetConsoleMode(handle, &mode) != 0;
  // Every line that holds a path Windows takes fits, and goes in one request;
  // a longer one goes whole, in parts.
  std::size_t size = 0;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      if (size == std::size(lineBytes)) {
        const std::size_t sent = Send(handle, console, {lineBytes, size}, false);
        size = static_cast<std::size_t>(std::copy(lineBytes + sent, lineBytes + size, lineBytes) -
                                        lineBytes);
      }
      const std::size_t part = std::min(piece.size(), std::size(lineBytes) - size);
      std::copy_n(piece.data(), part, lineBytes + size);
      size += part;
      piece.remove_prefix(part);
    }
  }
  Send(handle, console, {lineBytes, size}, true);
}

void Exit(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace platform
