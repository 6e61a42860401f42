// What the runner asks of the system it runs on: the few primitives that
// start, release, wait for, end and read back one copy of the program, the
// layouts of the file system as that system's users make them, and the
// system's own texts. One file a system supplies it; the table, the run of
// a case and the checks are shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace blackbox {

namespace fs = std::filesystem;

using Deadline = std::chrono::steady_clock::time_point;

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

// What the runner lends the launchers.

// Takes "--name=value" into value; false when arg is not that option.
bool TakeValue(std::string_view arg, std::string_view name, std::string& value);
// The name of cause on the command line: "not-a-directory", "exists" or
// "access-denied", as --cause takes it.
std::string_view CauseName(Cause cause);
// The whole of a file, or empty when it cannot be read.
std::string ReadWhole(const fs::path& path);

// The runner's own side of the system.

// Takes a command-line option of this system's own; false when it is none.
bool TakeOption(std::string_view arg);
// The usage lines of those options, for --help.
std::string_view OptionUsage();
// Where the runner's own executable lies, for the programs shipped beside it.
fs::path RunnerDirectory();
// What the program is called beside the runner.
std::string ProgramName(std::string_view stem);
// Whether the runner's standard output is a terminal or console, which can
// show a progress line.
bool OnTerminal();

// What a case needs that the system may lack: each returns why it cannot
// have it, or empty when it can.
std::string SinkUnavailable(Sink sink);
const std::string& RefusalUnavailable(const fs::path& program);
std::string UmaskUnavailable();
// Whether env, which asks for another language than US English, would
// change the system's own messages, as it must for a case to show that the
// program's stay the same.
std::string LanguageUnavailable(const std::vector<std::string>& env);

// One copy of the program, started and held back; what it is, is the
// launcher's own.
struct Process;
struct ProcessDeleter {
  void operator()(Process* process) const;
};
using Copy = std::unique_ptr<Process, ProcessDeleter>;

// Starts a copy of the program in cwd, held back until Release, with the
// files of its streams in streams. Returns null, and why in failed, when it
// cannot start.
Copy Start(const fs::path& cwd, const fs::path& streams, const Launch& launch, std::string& failed);
// Lets every copy started since the last Release go at once.
void Release(std::span<const Copy> copies);
// Reads the copies' pipes and screens until each writer has let go; false
// when the deadline passed first.
bool Drain(std::span<const Copy> copies, Deadline deadline);
// The copy's exit status once it has ended; nothing when it still runs at
// the deadline. A copy ended by a signal says so in trouble.
std::optional<int> Wait(Process& copy, Deadline deadline, std::string& trouble);
// Ends a copy that still runs, and waits for it.
void Terminate(Process& copy);
// What reached each of the copy's streams, and its screen.
void ReadBack(Process& copy, const Launch& launch, Result& result);

// The system's text for cause, as the program must give it; with
// defaultLanguage, in the language the system picks by itself.
std::string CauseText(Cause cause, bool defaultLanguage = false);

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
// A symbolic link to a file.
std::string MakeFileLink(const fs::path& link, const fs::path& target);
// Makes dir refuse new entries to the user that Launch::refused runs as.
std::string DenyNewEntries(const fs::path& dir);
// Makes dir refuse that user everything: listing, searching, new entries.
std::string DenyEverything(const fs::path& dir);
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
