// The Windows runner's fixtures: what the system is and lacks, found out by
// trying; its texts; scratch folders; and layouts made with Win32 calls:
// junctions, attributes and access-control lists. Where the system runs the
// programs of a host beneath it (Wine), the host's ln makes the links that
// the system cannot, and the host's own tools remove them.
#include "fixtures_win32.h"

#include <aclapi.h>
#include <winioctl.h>
#include <winver.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "fixtures.h"
#include "platform_win32.h"
#include "shared_win32.h"

namespace blackbox {

namespace {

// A screen buffer of the runner's console, or why there is none to lend.
// The children share the console; each writes to a buffer of its own.
WhyNot ConsoleUnavailable() {
  static const WhyNot why = []() -> WhyNot {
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
    return {};
  }();
  return why;
}

// The host's shell, where the system runs the host's own programs: it makes
// a link where the system makes none, and removes the host's links as links.
constexpr wchar_t kHostShell[] = L"Z:\\bin\\sh";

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

// Whether the system runs the programs of the host it sits on, as Wine
// does: only then is Z: the host's own root, and its shell the host's.
bool HostRunsPrograms() {
  static const bool runs =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return runs;
}

// Marks the entry that handle holds for deletion when the handle closes:
// the entry itself, a link and not what it leads to.
bool DeleteOnClose(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Removes what dir holds, then dir, which is a folder of its own and no
// link. Each entry is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and
// looked at through its handle before anything touches it: a link is
// deleted as a link, never entered, and nothing is changed through it.
void RemoveTree(const std::wstring& dir) {
  OpenToOwnUser(dir);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      Handle entry(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      BY_HANDLE_FILE_INFORMATION info;
      if (entry.value == nullptr || GetFileInformationByHandle(entry.value, &info) == 0) continue;
      const DWORD attributes =
          info.dwFileAttributes | (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (!link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        entry = Handle();
        RemoveTree(path);
        continue;
      }
      if (DeleteOnClose(entry.value) || link || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
        continue;
      // A read-only file goes only once it is writable; the handle is the
      // file's own, so no link's target changes.
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (SetFileInformationByHandle(entry.value, FileBasicInfo, &basic, sizeof basic) != 0) {
        DeleteOnClose(entry.value);
      }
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

// Runs a line of the host's own shell, where the system runs the host's
// programs, in cwd, and waits until it is done; returns why it failed.
// Neither the process's end nor its exit status says so under Wine, which
// ends the process it hands back at once, with status 1; so the line leaves
// a mark when it is done, which holds its status and is looked for.
WhyNot RunHost(const std::string& line, const fs::path& cwd) {
  if (!HostRunsPrograms()) return "this system runs no programs of a host beneath it";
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
  const std::string script =
      "(" + line + "); echo $? >'" + mark + ".part' && mv '" + mark + ".part' '" + mark + "'";
  if (!StartProcess(kHostShell, L"sh -c " + Quote(Wide(script)), 0, nullptr, cwd.wstring(), startup,
                    own, info)) {
    return Failed("CreateProcessW of the host's shell");
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  const fs::path done = cwd / mark;
  for (int wait = 0; wait < 1000; ++wait) {
    if (GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES) {
      std::string status;
      std::getline(std::ifstream(done), status);
      DeleteFileW(done.c_str());
      if (status == "0") return {};
      std::string why = "the host's shell failed at ";
      return why.append(line).append(" (status ").append(status).append(")");
    }
    Sleep(10);
  }
  return "the host's shell did not finish " + line + " in 10 s";
}

// A symbolic link made by the host's ln, relative as a user would make it.
WhyNot HostLink(const fs::path& link, const fs::path& target) {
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

// Whether a listing of its folder shows path as a link.
bool ListedAsLink(const fs::path& path) {
  const DWORD shown = ListedAttributes(path);
  return shown != INVALID_FILE_ATTRIBUTES && (shown & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Denies Everyone rights on dir.
WhyNot DenyEveryone(const fs::path& dir, DWORD rights) {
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
  if (code != ERROR_SUCCESS) {
    return "cannot set the access-control list of " + dir.string() + ": " + Message(code);
  }
  return {};
}

// Whether the system has a device that refuses every write for want of
// space, found out by writing to it.
WhyNot TryFullDevice() {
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
  if (code != ERROR_DISK_FULL && code != ERROR_HANDLE_DISK_FULL) {
    return Utf8(kFullDevice) + " refused a write, but not for want of space: " + Message(code);
  }
  return {};
}

}  // namespace

WhyNot DirectoryLinkLacking(const fs::path& work, const platform::Looks& looks) {
  CreateDirectoryW((work / "real").c_str(), nullptr);
  WhyNot why = MakeDirectoryLink(work / "link", work / "real");
  if (!why && !ListedAsLink(work / "link")) {
    why = "no link to a directory that the system shows as a link can be made here";
  }
  // Followed, as the rows follow it, by the program's own look.
  DWORD reached = INVALID_FILE_ATTRIBUTES;
  const std::string unfollowed = UnfollowedOwnLink(looks.target((work / "link").c_str(), reached));
  if (!why && !unfollowed.empty()) why = unfollowed;
  return why;
}

namespace {

// Lays out what need asks for in a scratch folder, and looks whether the
// system shows it as asked.
WhyNot TryNeed(Need need) {
  const fs::path root = MakeScratch();
  const fs::path work = root / "work";
  WhyNot why;
  DWORD shown = INVALID_FILE_ATTRIBUTES;
  switch (need) {
    case Need::kRefusal:
      CreateDirectoryW((work / "closed").c_str(), nullptr);
      why = DenyNewEntries(work / "closed");
      if (!why && CreateDirectoryW((work / "closed\\entry").c_str(), nullptr) != 0) {
        why =
            "this system does not enforce a folder's access-control list for this user: it "
            "made a subdirectory that the list denies, so this case cannot run here";
      }
      break;
    case Need::kUmask:
      why = "Windows has no umask, which narrows the rights of the folders a program makes";
      break;
    case Need::kLanguage: {
      // Which language the program asks for first shows only where the
      // system words its messages both ways.
      wchar_t* english = nullptr;
      if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                             FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         nullptr, ERROR_PATH_NOT_FOUND,
                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                         reinterpret_cast<wchar_t*>(&english), 0, nullptr) == 0) {
        why = "this system has no messages in US English (" + Failed("FormatMessageW") +
              "), so both languages word them alike";
      } else if (Message(ERROR_PATH_NOT_FOUND, true) == Message(ERROR_PATH_NOT_FOUND)) {
        why = "the user's default language words the system's messages in US English here";
      }
      LocalFree(english);
      break;
    }
    case Need::kCaseFolding:
      CreateDirectoryW((work / "FOLD").c_str(), nullptr);
      shown = GetFileAttributesW((work / "fold").c_str());
      if (shown == INVALID_FILE_ATTRIBUTES || (shown & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        why = "this file system tells CCTV from cctv";
      }
      break;
    case Need::kDirectoryLink:
      why = DirectoryLinkLacking(work, platform::kSystemLooks);
      break;
    case Need::kAnyFileLink:
    case Need::kListedFileLink:
    case Need::kListedDirectoryLinkToFile:
      std::ofstream(work / "real") << "a file\n";
      why = need == Need::kListedDirectoryLinkToFile
                ? MakeDirectoryLink(work / "link", work / "real")
                : MakeFileLink(work / "link", work / "real");
      if (!why && need != Need::kAnyFileLink && !ListedAsLink(work / "link")) {
        why = "the system shows a link to a file as the file itself";
      }
      break;
    case Need::kFileLinkToDirectory:
      CreateDirectoryW((work / "real").c_str(), nullptr);
      why = MakeFileLink(work / "link", work / "real");
      shown = ListedAttributes(work / "link");
      if (!why &&
          (shown == INVALID_FILE_ATTRIBUTES || (shown & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
           (shown & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        why = "the system shows a file symbolic link to a directory as a link to a directory";
      }
      break;
    case Need::kDanglingLink:
    case Need::kListedDanglingLink:
      why = MakeDirectoryLink(work / "link", work / "gone");
      if (!why && need == Need::kListedDanglingLink &&
          ListedAttributes(work / "link") == INVALID_FILE_ATTRIBUTES) {
        why = "the system does not list a link that leads nowhere";
      }
      break;
    case Need::kFifo:
      why = MakeFifo(work / "fifo");
      break;
    case Need::kOwnFifo:
      why =
          "Windows keeps no FIFOs of its own: this one is its host's, and what the system "
          "makes of it is not Windows'";
      break;
  }
  if (const WhyNot left = RemoveScratch(root)) throw std::runtime_error(left.Text());
  return why;
}

}  // namespace

// The fixtures.

namespace {

// What the system is. GetVersionExW answers what the runner's manifest
// declares; the kernel's own call answers what the system is.
std::optional<OSVERSIONINFOW> KernelVersion() {
  using GetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  auto* getVersion = reinterpret_cast<GetVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (getVersion == nullptr || getVersion(&version) != 0) return std::nullopt;
  return version;
}

}  // namespace

std::string SystemName() {
  using WineVersionCall = const char*(CDECL*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  std::string name = "Windows";
  if (const std::optional<OSVERSIONINFOW> version = KernelVersion()) {
    name += " " + std::to_string(version->dwMajorVersion) + "." +
            std::to_string(version->dwMinorVersion) + " build " +
            std::to_string(version->dwBuildNumber);
  }
  // Wine says which it is, where it is the system.
  auto* wineVersion = reinterpret_cast<WineVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (wineVersion != nullptr) name += std::string(" (Wine ") + wineVersion() + ")";
  return name;
}

std::optional<unsigned> WindowsBuild() {
  const std::optional<OSVERSIONINFOW> version = KernelVersion();
  // A system that will not say is taken for a current one.
  return version ? std::optional<unsigned>(version->dwBuildNumber) : std::nullopt;
}

std::optional<unsigned> ReportedWindowsBuild() {
  // ver prints "Microsoft Windows [Version 10.0.19045.3803]": the third of
  // the dotted numbers is the build.
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (CreatePipe(&readEnd, &writeEnd, &inherit, 0) == 0) return std::nullopt;
  const Handle reader(readEnd);
  Handle writer(writeEnd);
  const Handle null(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null.value;
  startup.hStdOutput = startup.hStdError = writer.value;
  const HANDLE own[] = {null.value, writer.value};
  PROCESS_INFORMATION info{};
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  if (!StartProcess(cmd, L"cmd /c ver", CREATE_NO_WINDOW, nullptr, system, startup, own, info)) {
    return std::nullopt;
  }
  writer = Handle();
  std::string said;
  char chunk[256];
  DWORD got = 0;
  while (ReadFile(reader.value, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) {
    said.append(chunk, got);
  }
  WaitForSingleObject(info.hProcess, 10000);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  for (std::size_t at = 0; (at = said.find_first_of("0123456789", at)) != std::string::npos;) {
    unsigned parts[3] = {};
    std::size_t end = at;
    int count = 0;
    while (count < 3 && end < said.size() &&
           std::isdigit(static_cast<unsigned char>(said[end])) != 0) {
      while (end < said.size() && std::isdigit(static_cast<unsigned char>(said[end])) != 0) {
        parts[count] = parts[count] * 10 + static_cast<unsigned>(said[end++] - '0');
      }
      ++count;
      if (count < 3 && end < said.size() && said[end] == '.') ++end;
    }
    if (count == 3) return parts[2];
    at = end;
  }
  return std::nullopt;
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

WhyNot NotAProgram(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "no program at " + path.string();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return path.string() + " is a folder";
  return {};
}

bool OnTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

WhyNot Lacks(Sink sink) {
  if (sink == Sink::kFull) return TryFullDevice();
  if (sink == Sink::kScreen || sink == Sink::kWriteOnlyScreen) return ConsoleUnavailable();
  return {};
}

WhyNot Lacks(Need need) { return TryNeed(need); }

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
  // user, left or made first. Where BLACKBOX_SCRATCH names a folder, there:
  // a test run's build tree, which the next run empties, for what a runner
  // that was killed left.
  wchar_t given[MAX_PATH];
  const DWORD size = GetEnvironmentVariableW(L"BLACKBOX_SCRATCH", given, MAX_PATH);
  const fs::path temp = size > 0 && size < MAX_PATH ? fs::path(given) : fs::temp_directory_path();
  for (;;) {
    fs::path root = temp / ("hello-blackbox-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount()) + "-" + std::to_string(++scratches));
    if (CreateDirectoryW(root.c_str(), nullptr) != 0) {
      fs::create_directory(root / "work");
      return root;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::runtime_error(Failed("CreateDirectoryW", root.wstring()));
    }
  }
}

WhyNot RemoveScratch(const fs::path& root) {
  if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  const std::string name = "'" + root.filename().string() + "'";
  // A system that runs the host's programs may show a host's link as what it
  // leads to (Wine shows a link to a file as the file), so no handle tells
  // such a link from its target there. The host's find, which never follows
  // one, first removes every link as a link, and every FIFO, which an open
  // would wait on, and opens each folder that a case closed; then only what
  // the system shows as it is remains.
  WhyNot host;
  if (HostRunsPrograms()) {
    host = RunHost(
        "find " + name +
            R"( -type d -exec chmod u+rwx {} \; -o \( -type l -o -type p \) -exec rm -f {} +)",
        root.parent_path());
  }
  RemoveTree(root.wstring());
  if (GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES && HostRunsPrograms()) {
    RunHost("rm -rf " + name, root.parent_path());
  }
  if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  return LeftBehind(root) + (host ? "; " + host.Text() : "");
}

WhyNot MakeReadOnlyHidden(const fs::path& path) {
  if (SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN) == 0) {
    return Failed("SetFileAttributesW", path.wstring());
  }
  return {};
}

WhyNot MakeDirectoryLink(const fs::path& link, const fs::path& target) {
  // A junction, which any user may make, where a symbolic link needs a
  // privilege.
  if (CreateDirectoryW(link.c_str(), nullptr) == 0) {
    return Failed("CreateDirectoryW", link.wstring());
  }
  Handle handle(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.value == nullptr) return Failed("CreateFileW", link.wstring());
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
    // A system that makes no junction (Wine) may still run the host's ln.
    const std::string why =
        "cannot make a junction here: " + Failed("FSCTL_SET_REPARSE_POINT", link.wstring());
    handle = Handle();
    RemoveDirectoryW(link.c_str());
    if (const WhyNot host = HostLink(link, target)) return why + "; " + host.Text();
  }
  return {};
}

WhyNot MakeFileLink(const fs::path& link, const fs::path& target) {
  // Relative, as a user would make it. Without the privilege, Windows lets a
  // user make one only in developer mode.
  const fs::path relative = target.lexically_relative(link.parent_path());
  bool flagRefused = false;
  const DWORD code =
      MakeSymbolicFileLink(link.c_str(), relative.c_str(), CreateSymbolicLinkW, flagRefused);
  if (code == 0 && GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return {};
  // Wine reports success and makes nothing; the host's ln may still make one.
  const std::string refused =
      flagRefused ? "it refused SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, and without it: "
                  : "";
  const std::string why = "cannot make a file symbolic link here (" + refused +
                          "CreateSymbolicLinkW " + link.string() + ": " +
                          (code == 0 ? std::string("it made nothing") : Message(code)) +
                          "); turn on developer mode, or run the console as an administrator, "
                          "to run this case";
  if (const WhyNot host = HostLink(link, target)) return why + "; " + host.Text();
  return {};
}

WhyNot MakeFifo(const fs::path& path) {
  // Windows keeps none; a host beneath it may.
  if (!HostRunsPrograms()) return "Windows keeps no FIFOs in its file system";
  return RunHost("mkfifo '" + path.filename().string() + "'", path.parent_path());
}

WhyNot DenyNewEntries(const fs::path& dir) { return DenyEveryone(dir, FILE_ADD_SUBDIRECTORY); }

WhyNot DenyEverything(const fs::path& dir) { return DenyEveryone(dir, GENERIC_ALL); }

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

std::string LayerSees(const fs::path& path) {
  const auto hex = [](DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return std::string(text);
  };
  const auto code = [](DWORD failure) {
    return "failed, code " + std::to_string(failure) + " (" + Message(failure) + ")";
  };
  const platform::Looks& looks = platform::kSystemLooks;
  std::string seen = "attributes " + hex(looks.attributes(path.c_str()));
  DWORD target = INVALID_FILE_ATTRIBUTES;
  const DWORD opened = looks.target(path.c_str(), target);
  seen +=
      "; the open through it " + (opened == 0 ? "gives attributes " + hex(target) : code(opened));
  DWORD tag = 0;
  const DWORD tagged = looks.ownTag(path.c_str(), tag);
  seen += "; its own tag " + (tagged == 0 ? hex(tag) : code(tagged));
  switch (platform::Inspect(path.c_str(), looks)) {
    case platform::PathKind::kMissing:
      return seen + "; names nothing";
    case platform::PathKind::kDirectory:
      return seen + "; names a directory";
    case platform::PathKind::kOther:
      return seen + "; names something that is no directory";
  }
  return seen;
}

}  // namespace blackbox
