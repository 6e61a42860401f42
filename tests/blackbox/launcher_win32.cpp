// Starts the program on Windows with CreateProcessW, handing it each kind of
// standard stream in STARTUPINFOW, and lays out the file system with Win32
// calls: junctions, attributes and access-control lists.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which they build on.
#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "launcher.h"

namespace blackbox {

namespace {

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The system's message for code, as the program must word it: US English,
// else the default language, line ends stripped. Worked out here, not by
// the program's own layer.
// With defaultLanguage, the language the system picks by itself.
std::string Message(DWORD code, bool defaultLanguage = false) {
  wchar_t* text = nullptr;
  DWORD length = 0;
  for (const WORD language : {WORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, WORD{0}}) {
    if (defaultLanguage && language != 0) continue;
    length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length != 0) break;
  }
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  std::string message =
      length == 0 ? "winapi error #" + std::to_string(code) : Utf8({text, length});
  LocalFree(text);
  return message;
}

std::string Failed(const char* call) { return std::string(call) + ": " + Message(GetLastError()); }

// A handle that closes itself.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(value, other.value);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value != nullptr) CloseHandle(value);
  }
};

// A screen buffer of the runner's console, or why there is none to lend.
// The children share the console; each writes to a buffer of its own.
std::string ConsoleUnavailable() {
  static const std::string why = [] {
    HANDLE probe = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (probe == INVALID_HANDLE_VALUE && AllocConsole() != 0) {
      probe = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CONSOLE_TEXTMODE_BUFFER, nullptr);
    }
    if (probe == INVALID_HANDLE_VALUE) {
      return "the runner has no console to show the program on (" +
             Failed("CreateConsoleScreenBuffer") + ")";
    }
    CloseHandle(probe);
    return std::string();
  }();
  return why;
}

constexpr SHORT kScreenWidth = 200;

// What a screen buffer shows: a line feed after each row the cursor has
// left, except one that the text filled and wrapped past; trailing blanks
// dropped.
std::string Shown(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(screen, &info) == 0) return "(unreadable screen)";
  const COORD size = info.dwSize;
  std::vector<CHAR_INFO> cells(static_cast<std::size_t>(size.X) * size.Y);
  SMALL_RECT region{0, 0, static_cast<SHORT>(size.X - 1), static_cast<SHORT>(size.Y - 1)};
  if (ReadConsoleOutputW(screen, cells.data(), size, {0, 0}, &region) == 0) {
    return "(unreadable screen)";
  }
  std::wstring text;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y && row < size.Y; ++row) {
    const CHAR_INFO* first = &cells[static_cast<std::size_t>(row) * size.X];
    std::wstring line;
    for (SHORT column = 0; column < size.X; ++column) {
      // A wide character fills two cells and is read from its first.
      if ((first[column].Attributes & COMMON_LVB_TRAILING_BYTE) == 0) {
        line += first[column].Char.UnicodeChar;
      }
    }
    const bool wrapped = !line.empty() && line.back() != L' ';
    while (!line.empty() && line.back() == L' ') line.pop_back();
    text += line;
    if (row < info.dwCursorPosition.Y && !wrapped) text += L'\n';
  }
  return Utf8(text);
}

// One of a copy's streams: what it gets, and what the runner keeps.
struct Stream {
  Handle child;  // what the child gets; none for Sink::kNone
  Handle read;   // where the runner reads, if it does
  std::string bytes;
  std::size_t requests = 0;
  Handle reader;  // the thread that reads it
};

Handle OpenFileFor(const std::wstring& path, DWORD disposition) {
  return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void OpenSink(Sink sink, const fs::path& capture, HANDLE screen, Stream& stream) {
  static int pipes = 0;
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  switch (sink) {
    case Sink::kFile:
      stream.child = OpenFileFor(capture.wstring(), CREATE_ALWAYS);
      break;
    case Sink::kPipe:
      if (CreatePipe(&readEnd, &writeEnd, nullptr, 0) != 0) {
        stream.read = Handle(readEnd);
        stream.child = Handle(writeEnd);
      }
      break;
    case Sink::kRequests: {
      // In message mode each write request arrives as one message.
      const std::wstring name = L"\\\\.\\pipe\\hello-blackbox-" +
                                std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(++pipes);
      stream.read = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                            1, 65536, 65536, 0, nullptr));
      stream.child =
          Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      break;
    }
    case Sink::kScreen:
      if (screen != nullptr) {
        DuplicateHandle(GetCurrentProcess(), screen, GetCurrentProcess(), &writeEnd, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        stream.child = Handle(writeEnd);
      }
      break;
    case Sink::kNull:
      stream.child = OpenFileFor(L"NUL", OPEN_EXISTING);
      break;
    case Sink::kBrokenPipe:
      // No reader is left anywhere, so the first write meets a broken pipe.
      if (CreatePipe(&readEnd, &writeEnd, nullptr, 0) != 0) {
        CloseHandle(readEnd);
        stream.child = Handle(writeEnd);
      }
      break;
    case Sink::kFull:
    case Sink::kNone:
      break;
  }
}

// Reads a stream to its end, one request a read on a message-mode pipe.
DWORD WINAPI ReadToEnd(void* context) {
  Stream& stream = *static_cast<Stream*>(context);
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    const bool ok = ::ReadFile(stream.read.value, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &got, nullptr) != 0;
    if (!ok && GetLastError() != ERROR_MORE_DATA) break;
    if (!ok || got > 0) ++stream.requests;
    stream.bytes.append(buffer.data(), got);
  }
  return 0;
}

// The Windows rules that CommandLineToArgvW and the C run time read back.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

std::wstring Environment(const std::vector<std::string>& overrides) {
  std::vector<std::wstring> entries;
  entries.reserve(overrides.size());
  for (const std::string& entry : overrides) entries.push_back(Wide(entry));
  const auto name = [](std::wstring_view entry) {
    std::wstring upper(entry.substr(0, entry.find(L'=', 1)));
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    return upper;
  };
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](auto& extra) {
      return name(Wide(extra)) == name(entry);
    });
    if (!overridden) entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(block);
  std::sort(entries.begin(), entries.end(),
            [&](const auto& a, const auto& b) { return name(a) < name(b); });
  std::wstring out;
  for (const std::wstring& entry : entries) out += entry + L'\0';
  return out + L'\0';
}

void Inheritable(HANDLE handle, bool on) {
  if (handle != nullptr)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, on ? HANDLE_FLAG_INHERIT : 0);
}

// Waits for a stream's reader to end. One still blocked a second after the
// copy ended, as when something the program started holds the pipe, is let
// go.
void StopReading(Stream& stream) {
  if (stream.reader.value == nullptr) return;
  if (WaitForSingleObject(stream.reader.value, 1000) == WAIT_TIMEOUT) {
    CancelSynchronousIo(stream.reader.value);
    WaitForSingleObject(stream.reader.value, INFINITE);
  }
}

// What the copies of one run wait on before they start: their first thread,
// made suspended.
std::vector<HANDLE> held;

int scratches = 0;

void RemoveTree(const std::wstring& dir) {
  // A case may have left the folder closed to everyone; its owner may always
  // open it again, with a list that lets everyone in.
  std::wstring name = dir;
  SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        continue;
      }
      // A junction goes, never what it leads to.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) RemoveTree(path);
      RemoveDirectoryW(path.c_str());
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
  }
  RemoveDirectoryW(dir.c_str());
}

void Walk(const fs::path& root, const std::wstring& relative, std::vector<std::string>& lines) {
  WIN32_FIND_DATAW found;
  const std::wstring dir = relative.empty() ? root.wstring() : root.wstring() + L"\\" + relative;
  const HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = relative.empty() ? name : relative + L"/" + name;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      lines.push_back("l " + Utf8(path));
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      lines.push_back("d " + Utf8(path));
      Walk(root, path, lines);
    } else {
      lines.push_back("f " + Utf8(path));
    }
  } while (FindNextFileW(search, &found) != 0);
  FindClose(search);
}

}  // namespace

struct Process {
  Handle process;
  Handle thread;
  fs::path dir;  // where its stream files go
  Handle in;
  Handle screen;  // its screen buffer, for Sink::kScreen
  Stream out;
  Stream err;
};

void ProcessDeleter::operator()(Process* process) const {
  if (process->process.value != nullptr &&
      WaitForSingleObject(process->process.value, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process->process.value, 255);
    WaitForSingleObject(process->process.value, INFINITE);
  }
  for (Stream* stream : {&process->out, &process->err}) StopReading(*stream);
  delete process;
}

bool TakeOption(std::string_view /*arg*/) { return false; }

std::string_view OptionUsage() { return ""; }

fs::path RunnerDirectory() {
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return fs::path(std::wstring(path, length)).parent_path();
}

std::string ProgramName(std::string_view stem) { return std::string(stem) + ".exe"; }

bool OnTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::string SinkUnavailable(Sink sink) {
  if (sink == Sink::kFull) return "Windows has no device that is always full";
  if (sink == Sink::kScreen) return ConsoleUnavailable();
  return "";
}

const std::string& RefusalUnavailable(const fs::path& /*program*/) {
  // An access-control list that denies Everyone stops every user; the layout
  // finds out whether the system enforces it.
  static const std::string none;
  return none;
}

std::string UmaskUnavailable() { return "Windows has no umask"; }

std::string LanguageUnavailable(const std::vector<std::string>& /*env*/) {
  return "Windows takes its language from the user's settings, never from the environment";
}

Copy Start(const fs::path& cwd, const fs::path& streams, const Launch& launch,
           std::string& failed) {
  std::wstring commandLine = Quote(launch.program.wstring());
  for (const std::string& arg : launch.args) commandLine += L" " + Quote(Wide(arg));
  std::wstring environment = Environment(launch.env);

  Copy copy(new Process);
  copy->dir = streams;
  if (launch.out == Sink::kScreen || launch.err == Sink::kScreen) {
    copy->screen = Handle(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    CONSOLE_TEXTMODE_BUFFER, nullptr));
    // Wide enough that no line of ours wraps, where the console lets it be.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(copy->screen.value, &info) != 0) {
      SetConsoleScreenBufferSize(copy->screen.value,
                                 {std::max(kScreenWidth, info.dwSize.X), info.dwSize.Y});
    }
  }
  copy->in = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  OpenSink(launch.out, streams / "stdout", copy->screen.value, copy->out);
  OpenSink(launch.err, streams / "stderr", copy->screen.value, copy->err);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = copy->in.value;
  startup.hStdOutput = copy->out.child.value;
  startup.hStdError = copy->err.child.value;
  // Only this copy's own handles are inheritable while it is made, so that
  // no copy holds another's pipe open.
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    Inheritable(h, true);
  }
  PROCESS_INFORMATION info{};
  bool made = false;
  // Under load, Wine now and then fails to start a process with an internal
  // error, which a moment later it does not give. That says nothing of the
  // program, which never ran; its start is tried again, a few times.
  for (int attempt = 1;; ++attempt) {
    std::wstring line = commandLine;
    made = CreateProcessW(launch.program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                          cwd.wstring().c_str(), &startup, &info) != 0;
    if (made || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5) break;
    Sleep(100 * attempt);
  }
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    Inheritable(h, false);
  }
  if (!made) {
    failed = Failed("CreateProcessW");
    return nullptr;
  }
  copy->process = Handle(info.hProcess);
  copy->thread = Handle(info.hThread);
  held.push_back(copy->thread.value);
  // The runner keeps no writer of the copy's, so that its reads end with
  // the copy.
  for (Stream* stream : {&copy->out, &copy->err}) {
    stream->child = Handle();
    if (stream->read.value != nullptr) {
      stream->reader = Handle(CreateThread(nullptr, 0, ReadToEnd, stream, 0, nullptr));
    }
  }
  return copy;
}

void Release(std::span<const Copy> /*copies*/) {
  for (HANDLE thread : held) ResumeThread(thread);
  held.clear();
}

bool Drain(std::span<const Copy> copies, Deadline deadline) {
  for (const Copy& copy : copies) {
    for (const Stream* stream : {&copy->out, &copy->err}) {
      if (stream->reader.value == nullptr) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      if (WaitForSingleObject(stream->reader.value, wait) != WAIT_OBJECT_0) return false;
    }
  }
  return true;
}

std::optional<int> Wait(Process& copy, Deadline deadline, std::string& /*trouble*/) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
  if (WaitForSingleObject(copy.process.value, wait) != WAIT_OBJECT_0) return std::nullopt;
  DWORD status = 0;
  GetExitCodeProcess(copy.process.value, &status);
  return static_cast<int>(status);
}

void Terminate(Process& copy) {
  TerminateProcess(copy.process.value, 255);
  WaitForSingleObject(copy.process.value, INFINITE);
}

void ReadBack(Process& copy, const Launch& launch, Result& result) {
  for (auto [stream, sink, text, count, file] :
       {std::tuple{&copy.out, launch.out, &result.out, &result.outRequests, "stdout"},
        std::tuple{&copy.err, launch.err, &result.err, &result.errRequests, "stderr"}}) {
    StopReading(*stream);
    if (sink == Sink::kFile) *text = ReadWhole(copy.dir / file);
    if (sink == Sink::kPipe || sink == Sink::kRequests) *text = stream->bytes;
    *count = stream->requests;
  }
  if (copy.screen.value != nullptr) result.screen = Shown(copy.screen.value);
}

std::string CauseText(Cause cause, bool defaultLanguage) {
  switch (cause) {
    case Cause::kNotDirectory:
      return Message(ERROR_PATH_NOT_FOUND, defaultLanguage);
    case Cause::kExists:
      return Message(ERROR_ALREADY_EXISTS, defaultLanguage);
    case Cause::kAccessDenied:
      return Message(ERROR_ACCESS_DENIED, defaultLanguage);
  }
  return "";
}

std::string LocalHead(int shift) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  FILETIME ticks;
  SystemTimeToFileTime(&now, &ticks);
  ULARGE_INTEGER value{{ticks.dwLowDateTime, ticks.dwHighDateTime}};
  value.QuadPart += static_cast<ULONGLONG>(static_cast<LONGLONG>(shift) * 10000000);
  ticks = {value.LowPart, value.HighPart};
  FileTimeToSystemTime(&ticks, &now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u:%02u ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  return text;
}

fs::path MakeScratch() {
  fs::path root =
      fs::temp_directory_path() / ("hello-blackbox-" + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(++scratches));
  RemoveTree(root.wstring());
  fs::create_directories(root / "work");
  return root;
}

void RemoveScratch(const fs::path& root) { RemoveTree(root.wstring()); }

std::string MakeReadOnlyHidden(const fs::path& path) {
  return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN) != 0
             ? ""
             : Failed("SetFileAttributesW");
}

std::string MakeDirectoryLink(const fs::path& link, const fs::path& target) {
  // A junction, which any user may make, where a symbolic link needs a
  // privilege.
  if (CreateDirectoryW(link.c_str(), nullptr) == 0) return Failed("CreateDirectoryW");
  const Handle handle(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (handle.value == nullptr) return Failed("CreateFileW");
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const auto bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // REPARSE_DATA_BUFFER's mount point form: tag, length, reserved, then the
  // offsets and lengths of the two names, then the names.
  struct {
    DWORD tag;
    WORD length;
    WORD reserved;
    WORD substituteOffset;
    WORD substituteLength;
    WORD printOffset;
    WORD printLength;
    wchar_t names[MAXIMUM_REPARSE_DATA_BUFFER_SIZE / sizeof(wchar_t)];
  } data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substituteLength = bytes;
  data.printOffset = static_cast<WORD>(bytes + sizeof(wchar_t));
  std::copy(substitute.begin(), substitute.end(), data.names);
  data.length = static_cast<WORD>(4 * sizeof(WORD) + bytes + 2 * sizeof(wchar_t));
  DWORD returned = 0;
  if (DeviceIoControl(handle.value, FSCTL_SET_REPARSE_POINT, &data, 8 + data.length, nullptr, 0,
                      &returned, nullptr) == 0) {
    std::string why = "cannot make a junction here: " + Failed("FSCTL_SET_REPARSE_POINT");
    RemoveDirectoryW(link.c_str());
    return why;
  }
  return "";
}

std::string MakeFileLink(const fs::path& link, const fs::path& target) {
  // Relative, as a user would make it. Without the privilege, Windows lets a
  // user make one only in developer mode.
  const fs::path relative = target.lexically_relative(link.parent_path());
  if (CreateSymbolicLinkW(link.c_str(), relative.c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
    return "cannot make a file symbolic link here: " + Failed("CreateSymbolicLinkW");
  }
  // Found out by trying: a system may report success and make no link.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return "cannot make a file symbolic link here: CreateSymbolicLinkW reported success, and "
           "left no link";
  }
  return "";
}

namespace {

// Denies Everyone rights on dir, and finds out by trying whether the system
// enforces it.
std::string DenyEveryone(const fs::path& dir, DWORD rights) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone) ==
      0) {
    return Failed("AllocateAndInitializeSid");
  }
  EXPLICIT_ACCESSW deny{};
  deny.grfAccessPermissions = rights;
  deny.grfAccessMode = DENY_ACCESS;
  deny.grfInheritance = NO_INHERITANCE;
  deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  deny.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  deny.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  std::wstring path = dir.wstring();
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &old, nullptr, &descriptor);
  PACL acl = nullptr;
  if (code == ERROR_SUCCESS) code = SetEntriesInAclW(1, &deny, old, &acl);
  if (code == ERROR_SUCCESS) {
    code = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, acl, nullptr);
  }
  LocalFree(acl);
  LocalFree(descriptor);
  FreeSid(everyone);
  if (code != ERROR_SUCCESS) return "cannot set an access-control list: " + Message(code);
  // Found out by trying: a system may keep the list and not enforce it.
  const std::wstring trial = path + L"\\denied-trial";
  if (CreateDirectoryW(trial.c_str(), nullptr) != 0) {
    RemoveDirectoryW(trial.c_str());
    return "this system does not enforce a folder's access-control list: it made a "
           "subdirectory that the list denies";
  }
  return "";
}

}  // namespace

std::string DenyNewEntries(const fs::path& dir) { return DenyEveryone(dir, FILE_ADD_SUBDIRECTORY); }

std::string DenyEverything(const fs::path& dir) { return DenyEveryone(dir, GENERIC_ALL); }

std::string CaseUnfolded(const fs::path& scratch) {
  const std::wstring upper = (scratch / "FOLD").wstring();
  CreateDirectoryW(upper.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesW((scratch / "fold").c_str());
  RemoveDirectoryW(upper.c_str());
  const bool folds =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return folds ? "" : "this file system tells CCTV from cctv";
}

std::vector<std::string> Tree(const fs::path& work) {
  std::vector<std::string> lines;
  Walk(work, L"", lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Mode(const fs::path& /*path*/) { return ""; }

std::string Identity(const fs::path& path) {
  const Handle handle(
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (handle.value == nullptr || GetFileInformationByHandle(handle.value, &info) == 0) {
    return "none";
  }
  GetFileInformationByHandleEx(handle.value, FileBasicInfo, &basic, sizeof basic);
  return std::to_string(info.nFileIndexHigh) + ":" + std::to_string(info.nFileIndexLow) + " " +
         std::to_string(basic.CreationTime.QuadPart) + " " +
         std::to_string(basic.LastWriteTime.QuadPart) + " " +
         std::to_string(basic.ChangeTime.QuadPart);
}

}  // namespace blackbox
