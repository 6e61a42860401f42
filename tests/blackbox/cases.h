// The table of cases: what each one lays out, how it starts the program, and
// what it must see afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace blackbox {

namespace fs = std::filesystem;

// Where a standard stream of the program goes.
enum class Sink {
  kFile,             // a new file, read back afterwards
  kPipe,             // a pipe that the runner reads
  kRequests,         // a pipe that keeps each write request a message of its own
  kScreen,           // a terminal or console; both streams share the one screen
  kWriteOnlyScreen,  // the same screen, through a handle that may only write
  kNull,             // the null device
  kNone,             // no stream at all
  kFull,             // a device that is always full
  kBrokenPipe,       // a pipe whose reader has gone
};

// What a case needs of the system beyond its streams, which the system may
// lack. The runner finds out by trying, before the case.
enum class Need {
  kRefusal,        // a folder's rights, or its modes, stop the user that runs
  kUmask,          // a umask that narrows the modes of new directories
  kLanguage,       // the system's messages in another language than US English
  kCaseFolding,    // names that differ in case only name one entry
  kDirectoryLink,  // a link to a directory, which the system shows as a link
  kFileLink,       // a link to a file, which the system shows as a link
  kAnyFileLink,    // a link to a file, shown as a link or as the file
  kDanglingLink,   // a link that leads nowhere, which the system still lists
  kFifo,           // a FIFO in the file system
};

// A language other than US English, as a POSIX locale names it, in which
// the system's own messages must differ and the program's must not.
inline constexpr const char* kOtherLanguage = "fr_FR.UTF-8";

// The failures the cases meet, by the system's own code.
enum class Cause { kNotDirectory, kExists, kAccessDenied };

struct Case {
  const char* name = "";
  // Lays out the working directory; returns what could not be made, or
  // empty. What it needs of the system is in needs, and checked first.
  std::function<std::string(const fs::path& work)> setup = nullptr;
  std::vector<Need> needs = {};
  bool probe = false;  // the line probe, in place of the program
  std::vector<std::string> args = {};
  Sink out = Sink::kFile;
  Sink err = Sink::kFile;
  // NAME=VALUE over the runner's own environment.
  std::vector<std::string> env = {};
  int umask = -1;  // where the system has one; -1 for the usual 022
  int status = 0;
  std::string greeting = {};    // what standard output receives
  std::string failedPath = {};  // what the log line names, if any
  Cause cause = Cause::kNotDirectory;
  std::vector<std::string> tree = {};
  std::vector<std::string> modes = {};  // "PATH MODE", checked where the system keeps modes
  bool again = false;                   // a second run must change nothing on disk
  int copies = 1;                       // copies let go together, for rounds
  // Links to a folder, a file and a closed folder outside the scratch,
  // planted after the run: removing the scratch must leave what they lead to
  // as it was.
  bool linksOut = false;
};

std::vector<Case> Cases();

// Layout steps that read the same on every system; each returns what went
// wrong, or empty.
std::string MakeDirectory(const fs::path& path);
std::string MakeFile(const fs::path& path);
// What a scratch folder's removal left at root, as a finding.
std::string LeftBehind(const fs::path& root);

}  // namespace blackbox
