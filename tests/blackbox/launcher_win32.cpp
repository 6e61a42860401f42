// The runner's side of Windows: starts the program with CreateProcessW,
// handing it each kind of standard stream and no other handle, and lays out
// the file system with Win32 calls: junctions, attributes and access-control
// lists. Where the system makes no link itself but can start the host's own
// programs (Wine), the host's ln makes it. Whatever a case needs, the runner
// finds out by trying on the system it runs on.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which they build on.
#include <aclapi.h>
#include <winioctl.h>
#include <winver.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "process.h"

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
// the program's own layer. With defaultLanguage, the language the system
// picks by itself.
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
    // The code page a console window starts with, which no one program's
    // text fits: a program that writes UTF-8 bytes to it shows them wrong.
    SetConsoleOutputCP(GetOEMCP());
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
// One of a copy's streams: what it gets, and what the runner keeps.
struct Stream {
  Handle child;  // what the child gets; none for Sink::kNone
  Handle read;   // where the runner reads, if it does
  std::string* bytes = nullptr;
  std::size_t* requests = nullptr;
  Handle reader;  // the thread that reads it
};

// Where the host's own root is, under a system that maps it as a drive
// (Wine's Z:), and what there refuses every write for want of space.
constexpr wchar_t kFullDevice[] = L"Z:\\dev\\full";
// The host's shell, started where the system makes no link of its own, to
// make one with ln, and to remove such a link with rm where the system's
// calls cannot: Wine's RemoveDirectoryW removes what a host link leads to,
// and leaves the link.
constexpr wchar_t kHostShell[] = L"Z:\\bin\\sh";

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
    case Sink::kWriteOnlyScreen:
      // A handle that may only write, as a parent may hand one down, cannot
      // be asked its console mode.
      if (screen != nullptr) {
        DuplicateHandle(GetCurrentProcess(), screen, GetCurrentProcess(), &writeEnd,
                        sink == Sink::kScreen ? 0 : GENERIC_WRITE, FALSE,
                        sink == Sink::kScreen ? DUPLICATE_SAME_ACCESS : 0);
        stream.child = Handle(writeEnd);
      }
      break;
    case Sink::kNull:
      stream.child = OpenFileFor(L"NUL", OPEN_EXISTING);
      break;
    case Sink::kFull:
      stream.child = OpenFileFor(kFullDevice, OPEN_EXISTING);
      break;
    case Sink::kBrokenPipe:
      // No reader is left anywhere, so the first write meets a broken pipe.
      if (CreatePipe(&readEnd, &writeEnd, nullptr, 0) != 0) {
        CloseHandle(readEnd);
        stream.child = Handle(writeEnd);
      }
      break;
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
    if (!ok || got > 0) ++*stream.requests;
    stream.bytes->append(buffer.data(), got);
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

// Starts a process and gives it exactly the handles given, none of the
// runner's others: with handles inheritable only for the call, and named in
// its list of what to inherit. Retried when Wine, under load, fails a start
// with an internal error that a moment later it does not give: that says
// nothing of the program, which never ran.
bool StartProcess(const std::wstring& application, const std::wstring& commandLine, DWORD flags,
                  wchar_t* environment, const std::wstring& cwd, STARTUPINFOW startup,
                  std::span<const HANDLE> handles, PROCESS_INFORMATION& info) {
  std::vector<HANDLE> inherited;
  for (const HANDLE h : handles) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0) return false;
  bool listed =
      inherited.empty() ||
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  STARTUPINFOEXW extended{};
  extended.StartupInfo = startup;
  extended.StartupInfo.cb = sizeof extended;
  extended.lpAttributeList = inherited.empty() ? nullptr : attributes;
  for (const HANDLE h : inherited)
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  bool made = false;
  for (int attempt = 1; listed; ++attempt) {
    std::wstring line = commandLine;
    made = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                          environment, cwd.c_str(), &extended.StartupInfo, &info) != 0;
    if (made || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5) break;
    Sleep(100 * attempt);
  }
  const DWORD code = GetLastError();
  for (const HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  DeleteProcThreadAttributeList(attributes);
  SetLastError(code);
  return made;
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

// Gives dir an access-control list that lets the runner's own user do
// anything, and no one else anything, so that what a case closed can go.
void OpenToOwnUser(const std::wstring& dir) {
  static std::vector<char> user = [] {
    std::vector<char> info;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return info;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    info.resize(size);
    if (GetTokenInformation(token, TokenUser, info.data(), size, &size) == 0) info.clear();
    CloseHandle(token);
    return info;
  }();
  if (user.empty()) return;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::vector<char> storage(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
  auto* acl = reinterpret_cast<PACL>(storage.data());
  if (InitializeAcl(acl, static_cast<DWORD>(storage.size()), ACL_REVISION) == 0 ||
      AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) == 0) {
    return;
  }
  std::wstring name = dir;
  SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, acl, nullptr);
}

void RemoveTree(const std::wstring& dir) {
  OpenToOwnUser(dir);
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
      // A link goes, never what it leads to.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) RemoveTree(path);
      if (RemoveDirectoryW(path.c_str()) == 0) DeleteFileW(path.c_str());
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

// Runs a line of the host's own shell, where the system can start the host's
// programs (Wine can), in cwd, and waits until it is done. Neither the
// process's end nor its exit status says so under Wine, which ends the
// process it hands back at once, with status 1; so the line leaves a mark
// when it is done, which is looked for.
std::string RunHost(const std::string& line, const fs::path& cwd) {
  static int runs = 0;
  const std::string mark =
      ".hello-host-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++runs);
  // On the null device, so that what it says never lands in the runner's own
  // report.
  const Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = null.value;
  const HANDLE own[] = {null.value};
  PROCESS_INFORMATION info{};
  if (!StartProcess(kHostShell, L"sh -c " + Quote(Wide(line + "; : >'" + mark + "'")), 0, nullptr,
                    cwd.wstring(), startup, own, info)) {
    return Failed("CreateProcessW of the host's shell");
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  const fs::path done = cwd / mark;
  for (int wait = 0; wait < 1000; ++wait) {
    if (DeleteFileW(done.c_str()) != 0) return "";
    Sleep(10);
  }
  return "the host's shell did not finish " + line + " in 10 s";
}

// A symbolic link made by the host's ln, relative as a user would make it.
std::string HostLink(const fs::path& link, const fs::path& target) {
  const std::string relative = target.lexically_relative(link.parent_path()).generic_string();
  return RunHost("ln -s '" + relative + "' '" + link.filename().string() + "'", link.parent_path());
}

// The attributes the system shows for path, as a listing of its folder
// gives them; INVALID_FILE_ATTRIBUTES when the listing has no such entry.
DWORD ListedAttributes(const fs::path& path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  FindClose(search);
  return found.dwFileAttributes;
}

// Denies Everyone rights on dir.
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
  return code == ERROR_SUCCESS ? "" : "cannot set an access-control list: " + Message(code);
}

// Whether the system has a device that refuses every write for want of
// space, found out by writing to it.
std::string TryFullDevice() {
  const Handle device = OpenFileFor(kFullDevice, OPEN_EXISTING);
  if (device.value == nullptr) {
    return "no device here that is always full (" + Utf8(kFullDevice) + ": " +
           Message(GetLastError()) + ")";
  }
  DWORD written = 0;
  if (WriteFile(device.value, "x", 1, &written, nullptr) != 0) {
    return Utf8(kFullDevice) + " took a write, so it is not always full";
  }
  const DWORD code = GetLastError();
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL
             ? ""
             : Utf8(kFullDevice) + " refused a write, but not for want of space: " + Message(code);
}

// Lays out what need asks for in a scratch folder, and looks whether the
// system shows it as asked.
std::string TryNeed(Need need) {
  const fs::path root = MakeScratch();
  const fs::path work = root / "work";
  std::string why;
  DWORD shown = INVALID_FILE_ATTRIBUTES;
  switch (need) {
    case Need::kRefusal:
      CreateDirectoryW((work / "closed").c_str(), nullptr);
      why = DenyNewEntries(work / "closed");
      if (why.empty() && CreateDirectoryW((work / "closed\\entry").c_str(), nullptr) != 0) {
        why =
            "this system does not enforce a folder's access-control list for this user: it "
            "made a subdirectory that the list denies";
      }
      break;
    case Need::kUmask:
      why = "Windows has no umask";
      break;
    case Need::kLanguage:
      if (Message(ERROR_PATH_NOT_FOUND, true) == Message(ERROR_PATH_NOT_FOUND)) {
        why = "the user's default language words the system's messages in US English here";
      }
      break;
    case Need::kCaseFolding:
      CreateDirectoryW((work / "FOLD").c_str(), nullptr);
      shown = GetFileAttributesW((work / "fold").c_str());
      if (shown == INVALID_FILE_ATTRIBUTES || (shown & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        why = "this file system tells CCTV from cctv";
      }
      break;
    case Need::kDirectoryLink:
      CreateDirectoryW((work / "real").c_str(), nullptr);
      why = MakeDirectoryLink(work / "link", work / "real");
      shown = ListedAttributes(work / "link");
      if (why.empty() &&
          (shown == INVALID_FILE_ATTRIBUTES || (shown & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
        why = "no link to a directory that the system shows as a link can be made here";
      }
      break;
    case Need::kFileLink:
      std::ofstream(work / "real") << "a file\n";
      why = MakeFileLink(work / "link", work / "real");
      shown = ListedAttributes(work / "link");
      if (why.empty() &&
          (shown == INVALID_FILE_ATTRIBUTES || (shown & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
        why =
            "no link to a file that the system shows as a link can be made here: it shows "
            "the file itself";
      }
      break;
    case Need::kDanglingLink:
      why = MakeDirectoryLink(work / "link", work / "gone");
      if (why.empty() && ListedAttributes(work / "link") == INVALID_FILE_ATTRIBUTES) {
        why = "the system does not list a link that leads nowhere";
      }
      break;
    case Need::kFifo:
      why = "Windows keeps no FIFOs in its file system";
      break;
  }
  RemoveScratch(root);
  return why;
}

}  // namespace

// The process primitives.

struct Process {
  Handle process;
  Handle thread;
  Handle in;
  Handle screen;  // its screen buffer, for a screen sink
  Stream out;
  Stream err;
  Delivered delivered;
};

void ProcessDeleter::operator()(Process* process) const {
  if (process->process.value != nullptr &&
      WaitForSingleObject(process->process.value, 0) == WAIT_TIMEOUT) {
    Terminate(*process);
  }
  for (Stream* stream : {&process->out, &process->err}) StopReading(*stream);
  delete process;
}

Copy Start(const fs::path& program, const Case& c, const fs::path& cwd, const fs::path& streams,
           std::string& failed) {
  std::wstring commandLine = Quote(program.wstring());
  for (const std::string& arg : c.args) commandLine += L" " + Quote(Wide(arg));
  std::wstring environment = Environment(c.env);

  Copy copy(new Process);
  copy->out.bytes = &copy->delivered.out;
  copy->out.requests = &copy->delivered.outRequests;
  copy->err.bytes = &copy->delivered.err;
  copy->err.requests = &copy->delivered.errRequests;
  const auto onScreen = [](Sink sink) {
    return sink == Sink::kScreen || sink == Sink::kWriteOnlyScreen;
  };
  if (onScreen(c.out) || onScreen(c.err)) {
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
  OpenSink(c.out, streams / "stdout", copy->screen.value, copy->out);
  OpenSink(c.err, streams / "stderr", copy->screen.value, copy->err);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = copy->in.value;
  startup.hStdOutput = copy->out.child.value;
  startup.hStdError = copy->err.child.value;
  const HANDLE own[] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
  PROCESS_INFORMATION info{};
  if (!StartProcess(program.wstring(), commandLine, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                    environment.data(), cwd.wstring(), startup, own, info)) {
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

void Release() {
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

Delivered& DeliveredBy(Process& copy) {
  for (Stream* stream : {&copy.out, &copy.err}) StopReading(*stream);
  if (copy.screen.value != nullptr) copy.delivered.screen = Shown(copy.screen.value);
  return copy.delivered;
}

// The fixtures.

std::string SystemName() {
  // GetVersionExW answers what the runner's manifest declares; the kernel's
  // own call answers what the system is.
  using GetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  using WineVersionCall = const char*(CDECL*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  auto* getVersion = reinterpret_cast<GetVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  std::string name = "Windows";
  if (getVersion != nullptr && getVersion(&version) == 0) {
    name += " " + std::to_string(version.dwMajorVersion) + "." +
            std::to_string(version.dwMinorVersion) + " build " +
            std::to_string(version.dwBuildNumber);
  }
  // Wine says which it is, where it is the system.
  auto* wineVersion = reinterpret_cast<WineVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (wineVersion != nullptr) name += std::string(" (Wine ") + wineVersion() + ")";
  return name;
}

std::string ProgramVersion(const fs::path& program) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoW(program.c_str(), 0, size, data.data()) == 0 ||
      VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) == 0 ||
      fixed == nullptr) {
    return "";
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionLS));
}

fs::path RunnerDirectory() {
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return fs::path(std::wstring(path, length)).parent_path();
}

std::string ProgramName(std::string_view stem) { return std::string(stem) + ".exe"; }

std::string NotAProgram(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "no program at " + path.string();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return path.string() + " is a folder";
  return "";
}

bool OnTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::string Lacks(Sink sink) {
  if (sink == Sink::kFull) {
    static const std::string why = TryFullDevice();
    return why;
  }
  if (sink == Sink::kScreen || sink == Sink::kWriteOnlyScreen) return ConsoleUnavailable();
  return "";
}

std::string Lacks(Need need) {
  static std::map<Need, std::string> known;
  if (auto it = known.find(need); it != known.end()) return it->second;
  return known[need] = TryNeed(need);
}

std::string CauseText(Cause cause) {
  switch (cause) {
    case Cause::kNotDirectory:
      return Message(ERROR_PATH_NOT_FOUND);
    case Cause::kExists:
      return Message(ERROR_ALREADY_EXISTS);
    case Cause::kAccessDenied:
      return Message(ERROR_ACCESS_DENIED);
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
  // A new name, made here: never a folder that another run, or another
  // user, left or made first.
  const fs::path temp = fs::temp_directory_path();
  for (;;) {
    fs::path root = temp / ("hello-blackbox-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount()) + "-" + std::to_string(++scratches));
    if (CreateDirectoryW(root.c_str(), nullptr) != 0) {
      fs::create_directory(root / "work");
      return root;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      throw std::runtime_error(Failed("CreateDirectoryW"));
  }
}

void RemoveScratch(const fs::path& root) {
  RemoveTree(root.wstring());
  if (GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES) {
    RunHost("rm -rf '" + root.filename().string() + "'", root.parent_path());
  }
}

std::string MakeReadOnlyHidden(const fs::path& path) {
  return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN) != 0
             ? ""
             : Failed("SetFileAttributesW");
}

std::string MakeDirectoryLink(const fs::path& link, const fs::path& target) {
  // A junction, which any user may make, where a symbolic link needs a
  // privilege.
  if (CreateDirectoryW(link.c_str(), nullptr) == 0) return Failed("CreateDirectoryW");
  Handle handle(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
    // A system that makes no junction (Wine) may still start the host's ln.
    const std::string why = "cannot make a junction here: " + Failed("FSCTL_SET_REPARSE_POINT");
    handle = Handle();
    RemoveDirectoryW(link.c_str());
    return HostLink(link, target).empty() ? "" : why;
  }
  return "";
}

std::string MakeFileLink(const fs::path& link, const fs::path& target) {
  // Relative, as a user would make it. Without the privilege, Windows lets a
  // user make one only in developer mode.
  const fs::path relative = target.lexically_relative(link.parent_path());
  if (CreateSymbolicLinkW(link.c_str(), relative.c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
      GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return "";
  }
  // Wine reports success and makes nothing; the host's ln may still make one.
  const std::string why = "cannot make a file symbolic link here: " + Failed("CreateSymbolicLinkW");
  return HostLink(link, target).empty() ? "" : why;
}

std::string MakeFifo(const fs::path& /*path*/) { return "Windows keeps no FIFOs"; }

std::string DenyNewEntries(const fs::path& dir) { return DenyEveryone(dir, FILE_ADD_SUBDIRECTORY); }

std::string DenyEverything(const fs::path& dir) { return DenyEveryone(dir, GENERIC_ALL); }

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
