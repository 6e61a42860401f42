// What the runner asks of the system it runs on: starting the program with
// each kind of standard stream, reading back what it wrote, and laying out
// and reading the file system the way that system's users would. One file a
// system supplies it; the table and the checks are shared.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blackbox {

namespace fs = std::filesystem;

// Where a standard stream of the program goes.
enum class Sink {
  kFile,        // a new file, read back afterwards
  kPipe,        // a pipe that the runner reads
  kRequests,    // a pipe that keeps each write request a message of its own
  kScreen,      // a terminal or console; both streams share the one screen
  kNull,        // the null device
  kNone,        // no stream at all
  kFull,        // a device that is always full
  kBrokenPipe,  // a pipe whose reader has gone
};

// The failures the cases meet, by the system's own code.
enum class Cause { kNotDirectory, kExists, kAccessDenied };

struct Launch {
  fs::path program;
  std::vector<std::string> args;
  Sink out = Sink::kFile;
  Sink err = Sink::kFile;
  std::vector<std::string> env;  // NAME=VALUE, over the runner's own environment
  int umask = -1;                // where the system has one; -1 for the usual 022
  bool refused = false;          // run as a user whom the layout's refusals stop
};

struct Result {
  int status = -1;
  std::string trouble;  // what went wrong around the program: a signal, a hang
  // What arrived on each stream, where its sink keeps it.
  std::optional<std::string> out;
  std::optional<std::string> err;
  // How many write requests arrived, for Sink::kRequests.
  std::size_t outRequests = 0;
  std::size_t errRequests = 0;
  std::optional<std::string> screen;  // what the screen shows, for Sink::kScreen
};

// Takes a command-line option of this system's own; false when it is none.
bool TakeOption(std::string_view arg);

// Where the runner's own executable lies, for the programs shipped beside it.
fs::path RunnerDirectory();

// What the program is called beside the runner.
std::string ProgramName(std::string_view stem);

// Why the system cannot give the program sink, or empty when it can.
std::string SinkUnavailable(Sink sink);

// Why program cannot be run here as a user whom a layout's refusals stop,
// or empty when it can.
const std::string& RefusalUnavailable(const fs::path& program);

// Why the program's runs here cannot be narrowed by a umask, or empty.
std::string UmaskUnavailable();

// Starts copies of the program in cwd, let go together, and waits for each.
// A copy that has not ended after a minute is killed, and says so.
std::vector<Result> Run(const fs::path& cwd, const Launch& launch, int copies = 1);

// The system's text for cause, as the program must give it.
std::string CauseText(Cause cause);

// "YYYY/MM/DD HH:MM:SS " for now and shift seconds, in the time zone that
// the program's runs see.
std::string LocalHead(int shift);

// A new, empty scratch folder, and its removal with all it holds, whatever
// rights and attributes a case left on it.
fs::path MakeScratch();
void RemoveScratch(const fs::path& root);

// Layouts. Each returns why the system cannot make it, or empty when it did.
// Gives the file at path the read-only and hidden attributes, or what the
// system has of them.
std::string MakeReadOnlyHidden(const fs::path& path);
// A link to a directory as this system's users make one: a symbolic link, or
// a junction.
std::string MakeDirectoryLink(const fs::path& link, const fs::path& target);
// Makes dir refuse new entries to the user that Launch::refused runs as.
std::string DenyNewEntries(const fs::path& dir);
// Why names here differ in case only, or empty when the system folds them.
std::string CaseUnfolded(const fs::path& scratch);

// Every entry under work, sorted: "d path", "f path", or "l path" for a link,
// which is not followed.
std::vector<std::string> Tree(const fs::path& work);

// The permission bits of path in octal ("0755"), or empty where the system
// keeps none.
std::string Mode(const fs::path& path);

// What changes when path is made anew or written to: its identity and times.
std::string Identity(const fs::path& path);

}  // namespace blackbox
