// The table of cases: what each one lays out, how it starts the program, and
// what it must see afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace blackbox {

namespace fs = std::filesystem;

// Why something cannot be had or done here, or none when it can: what a
// look at the system, at a program or at a layout step returns. It is true
// when there is a reason, so that `if (WhyNot why = ...)` reads as it means;
// a reason left empty by mistake still says "cannot", never "can".
class WhyNot {
 public:
  WhyNot() = default;
  // A reason converts, so that each step can return the one it has.
  WhyNot(std::string why)
      : why_(why.empty() ? "(no reason given)" : std::move(why)), cannot_(true) {}
  WhyNot(const char* why) : WhyNot(std::string(why)) {}

  explicit operator bool() const { return cannot_; }
  [[nodiscard]] const std::string& Text() const { return why_; }

 private:
  std::string why_;
  bool cannot_ = false;
};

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
  kAnyFileLink,    // a link to a file, shown as a link or as the file
  // A link made as a link to a file, whose target is a directory, kept as a
  // link to a file: Windows' two kinds of symbolic link.
  kFileLinkToDirectory,
  kDanglingLink,  // a link that leads nowhere
  kFifo,          // a FIFO in the file system, the system's own or its host's
  // What a case can be run without, all but what each names going unchecked:
  kListedFileLink,      // a link to a file that the system shows as a link: the tree
  kListedDanglingLink,  // a link that leads nowhere that the system lists: the tree
  kOwnFifo,             // a FIFO of the system's own: the cause and the tree
};

// What of a case the system's lack of a need leaves unchecked: all of it
// (the case cannot run), or only the tree, or the cause and the tree.
enum class Unchecked { kAll, kTree, kCauseAndTree };
Unchecked LeftUnchecked(Need need);

// A language other than US English, as a POSIX locale names it, in which
// the system's own messages must differ and the program's must not.
inline constexpr const char* kOtherLanguage = "fr_FR.UTF-8";

// The failures the cases meet, by the system's own code.
enum class Cause { kNotDirectory, kExists, kAccessDenied };

struct Case {
  const char* name = "";
  // Lays out the working directory; returns why it could not. What it needs
  // of the system is in needs, and checked first.
  std::function<WhyNot(const fs::path& work)> setup = nullptr;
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
  // Another path that the log line may name instead, with any cause: where
  // what the system answers is documented nowhere.
  std::string orFailedPath = {};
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

// Layout steps that read the same on every system; each returns why it
// could not.
WhyNot MakeDirectory(const fs::path& path);
WhyNot MakeFile(const fs::path& path);
// What a scratch folder's removal left at root, as a finding.
std::string LeftBehind(const fs::path& root);

}  // namespace blackbox
