// The Windows runner's scratch folders and the layouts that its rows make
// in them with Win32 calls: junctions, attributes and access-control lists.
// Where the system runs the programs of a host beneath it (Wine), the
// host's ln makes the links that the system cannot, and the host's own
// tools remove them.
#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "fixtures.h"
#include "shared_win32.h"

namespace blackbox {

namespace {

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

}  // namespace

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

}  // namespace blackbox
