// The table of cases: what each one lays out, how it starts the program, and
// what it must see afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  kListedFileLink,  // a link to a file that the system shows as a link: the tree
  // The same, made as a link to a directory is (a junction): the tree.
  kListedDirectoryLinkToFile,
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

// The first build of Windows 10 version 1803 (10.0.17134). From it on,
// CreateFileW will not open a symbolic link of the wrong type, one made as
// a file's whose target is a directory, and fails with ERROR_ACCESS_DENIED;
// on 1709 (16299) and every Windows before, it opened the link
// (git-for-windows/git issue 1646). Windows' build numbers only grow, 7's
// and 8's included, so the build alone places a system on either side.
inline constexpr unsigned kWrongTypeLinksRefusedFrom = 17134;

// What a row wants instead on a Windows older than a build, where that
// system answers otherwise.
struct Before {
  unsigned build = 0;  // the first build on which the row's own wants hold
  int status = 0;
  std::string greeting = {};
  std::string failedPath = {};
  std::vector<std::string> tree = {};
};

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
  std::optional<Before> before = {};
};

// c as it is wanted on the Windows of build, or on a system that is no
// Windows (none): its own wants, or its wants before, on a build older
// than theirs.
inline Case WantedOn(Case c, std::optional<unsigned> build) {
  if (c.before && build && *build < c.before->build) {
    c.status = c.before->status;
    c.greeting = c.before->greeting;
    c.failedPath = c.before->failedPath;
    c.orFailedPath.clear();
    c.tree = c.before->tree;
  }
  return c;
}

// The path of the two that c allows which a log line names, given what
// follows its head: orFailedPath where it names that one, else failedPath,
// which a line that names neither then fails to name.
inline std::string NamedPath(const Case& c, std::string_view afterHead) {
  const bool other =
      !c.orFailedPath.empty() && afterHead.starts_with("mkdir " + c.orFailedPath + ": ");
  return other ? c.orFailedPath : c.failedPath;
}

// Whether a log line's cause is held to c's: only where the system's own
// cause is known here (systemCauseKnown), and only for a row that allows
// one path, since one that allows a second takes any cause on either.
inline bool CauseWanted(const Case& c, bool systemCauseKnown) {
  return systemCauseKnown && c.orFailedPath.empty();
}

std::vector<Case> Cases();

// Layout steps that read the same on every system; each returns why it
// could not.
WhyNot MakeDirectory(const fs::path& path);
WhyNot MakeFile(const fs::path& path);
// What a scratch folder's removal left at root, as a finding.
std::string LeftBehind(const fs::path& root);

}  // namespace blackbox
