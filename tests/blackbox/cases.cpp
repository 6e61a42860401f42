#include "cases.h"

#include <fstream>

#include "fixtures.h"
#include "line_probe.h"

namespace blackbox {

WhyNot MakeDirectory(const fs::path& path) {
  std::error_code ec;
  fs::create_directory(path, ec);
  if (ec) return "cannot make " + path.string() + ": " + ec.message();
  return {};
}

WhyNot MakeFile(const fs::path& path) {
  std::ofstream(path) << "not a directory\n";
  if (!fs::is_regular_file(path)) return "cannot make the file " + path.string();
  return {};
}

Unchecked LeftUnchecked(Need need) {
  switch (need) {
    case Need::kListedFileLink:
    case Need::kListedDirectoryLinkToFile:
    case Need::kListedDanglingLink:
      return Unchecked::kTree;
    case Need::kOwnFifo:
      return Unchecked::kCauseAndTree;
    default:
      return Unchecked::kAll;
  }
}

std::string LeftBehind(const fs::path& root) {
  const std::vector<std::string> left = Tree(root);
  return "the scratch folder " + root.string() + " could not all be removed" +
         (left.empty() ? "" : ": " + left.front().substr(2) + " is left");
}

namespace {

// Runs each step until one cannot be made.
template <typename... Steps>
std::function<WhyNot(const fs::path&)> Layout(Steps... steps) {
  return [=](const fs::path& work) {
    WhyNot why;
    ((why ? 0 : (why = steps(work), 0)), ...);
    return why;
  };
}

auto Dir(const std::string& path) {
  return [path](const fs::path& work) { return MakeDirectory(work / path); };
}
auto File(const std::string& path) {
  return [path](const fs::path& work) { return MakeFile(work / path); };
}
auto ReadOnlyHidden(const std::string& path) {
  return [path](const fs::path& work) { return MakeReadOnlyHidden(work / path); };
}
auto Link(const std::string& path, const std::string& target) {
  return [path, target](const fs::path& work) {
    return MakeDirectoryLink(work / path, work / target);
  };
}
auto FileLink(const std::string& path, const std::string& target) {
  return [path, target](const fs::path& work) { return MakeFileLink(work / path, work / target); };
}
auto Fifo(const std::string& path) {
  return [path](const fs::path& work) { return MakeFifo(work / path); };
}
auto Deny(const std::string& path) {
  return [path](const fs::path& work) { return DenyNewEntries(work / path); };
}
auto DenyAll(const std::string& path) {
  return [path](const fs::path& work) { return DenyEverything(work / path); };
}

}  // namespace

std::vector<Case> Cases() {
  const std::string greeting = HELLO_GREETING "\n";
  const std::string scripts(kLineInScripts);
  const std::vector<std::string> made = {"d cctv", "d cctv/abc"};
  const std::vector<std::string> fileOnly = {"f cctv"};

  // clang-format off
  return {
      {.name = "Fresh", .greeting = greeting, .tree = made,
       .modes = {"cctv 0755", "cctv/abc 0755"}},
      {.name = "ArgumentsIgnored", .args = {"-h", "--version", "two words", ""},
       .greeting = greeting, .tree = made},
      {.name = "SecondRunChangesNothing", .greeting = greeting, .tree = made, .again = true},
      {.name = "OnlyLeafMissing", .setup = Dir("cctv"), .greeting = greeting, .tree = made},
      {.name = "CctvIsFile", .setup = File("cctv"),
       .status = 1, .failedPath = "cctv", .tree = fileOnly},
      {.name = "CctvIsReadOnlyHiddenFile", .setup = Layout(File("cctv"), ReadOnlyHidden("cctv")),
       .status = 1, .failedPath = "cctv", .tree = fileOnly},
      {.name = "AbcIsFile", .setup = Layout(Dir("cctv"), File("cctv/abc")),
       .status = 1, .failedPath = "cctv/abc", .tree = {"d cctv", "f cctv/abc"}},
      {.name = "UpperCaseCctvIsTheSameDirectory", .setup = Dir("CCTV"),
       .needs = {Need::kCaseFolding}, .greeting = greeting, .tree = {"d CCTV", "d CCTV/abc"}},
      // Neither a file nor a directory: only a directory will do. Windows
      // keeps no FIFOs, so under Windows this row wants what Wine makes of
      // its host's: a failure that names cctv.
      {.name = "CctvIsFifo", .setup = Fifo("cctv"), .needs = {Need::kFifo, Need::kOwnFifo},
       .status = 1, .failedPath = "cctv", .tree = {"p cctv"}},
      {.name = "CctvLinksToDirectory", .setup = Layout(Dir("real"), Link("cctv", "real")),
       .needs = {Need::kDirectoryLink}, .greeting = greeting, .tree = {"d real", "d real/abc", "l cctv"}},
      {.name = "CctvLinksToFile", .setup = Layout(File("real"), FileLink("cctv", "real")),
       .needs = {Need::kAnyFileLink, Need::kListedFileLink}, .status = 1, .failedPath = "cctv",
       .tree = {"f real", "l cctv"}},
      // The kinds of link that only a real Windows tells apart, where each
      // is its own reparse point: a junction to a file, a file symbolic link
      // to a directory, and a link to a link. Where a source says what
      // Windows answers, the row wants that; where none does, only what holds
      // whatever it answers.
      //
      // What opening a junction to a file gives is documented nowhere, and
      // each answer leads the layer elsewhere:
      // - the open reaches the file: "cctv" is no directory, and the line
      //   names it, with code 3;
      // - it fails with ERROR_CANT_ACCESS_FILE, as microsoft/STL issue 5095
      //   reports for one ("The file cannot be accessed by the system."):
      //   the junction is a name surrogate, so its own attributes do not
      //   stand, it names nothing, and CreateDirectoryW refuses its name with
      //   ERROR_ALREADY_EXISTS, at "cctv";
      // - it fails with ERROR_ACCESS_DENIED, as no report found says: the
      //   junction's own attributes stand, with their directory bit, and the
      //   walk fails one level down, at "cctv/abc".
      // So the row wants a line naming either, with any cause, and nothing
      // made in the file's place.
      {.name = "CctvJunctionToFile", .setup = Layout(File("real"), Link("cctv", "real")),
       .needs = {Need::kDirectoryLink, Need::kListedDirectoryLinkToFile}, .status = 1,
       .failedPath = "cctv", .orFailedPath = "cctv/abc", .tree = {"f real", "l cctv"}},
      // From Windows 10 1803 on, CreateFileW will not open a symbolic link of
      // the wrong type (kWrongTypeLinksRefusedFrom; microsoft/STL issue 5095
      // too): the link's own attributes, which have no directory bit, stand,
      // and the link is no directory, as CctvLinksToFile's is not. Before
      // it, the open followed the link to the directory, and the program
      // greets: a source says so for 1709 alone (git-for-windows/git issue
      // 1646); for 7, 8 and 8.1 that it did the same is extrapolation.
      {.name = "CctvFileLinkToDirectory", .setup = Layout(Dir("real"), FileLink("cctv", "real")),
       .needs = {Need::kFileLinkToDirectory}, .status = 1, .failedPath = "cctv",
       .tree = {"d real", "l cctv"},
       .before = Before{.build = kWrongTypeLinksRefusedFrom, .greeting = greeting,
                        .tree = {"d real", "d real/abc", "l cctv"}}},
      // CreateFileW follows every reparse point on the way unless given
      // FILE_FLAG_OPEN_REPARSE_POINT (its documentation of that flag: without
      // it, "normal reparse point processing" occurs), so a junction, and a
      // junction to a junction, is what the last leads to.
      {.name = "CctvLinksToLinkToDirectory",
       .setup = Layout(Dir("real"), Link("hop", "real"), Link("cctv", "hop")),
       .needs = {Need::kDirectoryLink}, .greeting = greeting,
       .tree = {"d real", "d real/abc", "l cctv", "l hop"}},
      // A link is a directory when its target is one, even a target closed to
      // the user: the walk goes on, and meets the refusal one level down. What
      // the closed folder holds must still go with the scratch folder. On
      // Windows, whether the open through the junction is refused is
      // documented nowhere; refused, the junction's own attributes stand,
      // which carry the directory bit, so the row holds either way.
      {.name = "CctvLinksToUnsearchableDirectory",
       .setup = Layout(Dir("real"), File("real/kept"), Link("cctv", "real"), DenyAll("real")),
       .needs = {Need::kDirectoryLink, Need::kRefusal},
       .status = 1, .failedPath = "cctv/abc", .cause = Cause::kAccessDenied,
       .tree = {"d real", "l cctv"}},
      // A junction that leads nowhere does not open: CreateFileW follows it
      // (as above) to nothing. CreateDirectoryW then refuses its name with
      // ERROR_ALREADY_EXISTS, without following it: so reports
      // oven-sh/bun pull request 38108 ("CreateDirectoryW on such a name
      // reports 'already exists' without following it"), and
      // rust-lang/rust issue 31594 ("Windows can't create a directory
      // through a dangling symlink"). Its documentation gives that code only
      // for "the specified directory already exists".
      {.name = "CctvLinksToNothing", .setup = Link("cctv", "gone"),
       .needs = {Need::kDanglingLink, Need::kListedDanglingLink},
       .status = 1, .failedPath = "cctv", .cause = Cause::kExists, .tree = {"l cctv"}},
      {.name = "AbcLinksToNothing", .setup = Layout(Dir("cctv"), Link("cctv/abc", "gone")),
       .needs = {Need::kDanglingLink, Need::kListedDanglingLink},
       .status = 1, .failedPath = "cctv/abc", .cause = Cause::kExists,
       .tree = {"d cctv", "l cctv/abc"}},
      {.name = "WorkingDirectoryRefusesEntries", .setup = Deny("."), .needs = {Need::kRefusal},
       .status = 1, .failedPath = "cctv", .cause = Cause::kAccessDenied, .tree = {}},
      {.name = "PresentUnderRefusingDirectory",
       .setup = Layout(Dir("cctv"), Dir("cctv/abc"), Deny("."), Deny("cctv")),
       .needs = {Need::kRefusal}, .greeting = greeting, .tree = made},
      {.name = "CctvRefusesEntries", .setup = Layout(Dir("cctv"), Deny("cctv")),
       .needs = {Need::kRefusal},
       .status = 1, .failedPath = "cctv/abc", .cause = Cause::kAccessDenied,
       .tree = {"d cctv"}},
      // The umask takes the owner's write bit from the new "cctv", so the walk
      // fails one level down and must leave "cctv" behind.
      {.name = "CctvMadeThenAbcRefused", .needs = {Need::kUmask, Need::kRefusal}, .umask = 0222,
       .status = 1, .failedPath = "cctv/abc", .cause = Cause::kAccessDenied,
       .tree = {"d cctv"}, .modes = {"cctv 0555"}},
      {.name = "Umask0", .needs = {Need::kUmask}, .umask = 0, .greeting = greeting, .tree = made,
       .modes = {"cctv 0777", "cctv/abc 0777"}},
      {.name = "Umask027", .needs = {Need::kUmask}, .umask = 027, .greeting = greeting, .tree = made,
       .modes = {"cctv 0750", "cctv/abc 0750"}},
      // Message catalogs other than the system's English must not change the
      // cause, nor which language is asked for first.
      {.name = "CauseIgnoresLanguage", .setup = File("cctv"), .needs = {Need::kLanguage},
       .env = {std::string("LANG=") + kOtherLanguage, std::string("LC_ALL=") + kOtherLanguage,
               std::string("LC_MESSAGES=") + kOtherLanguage},
       .status = 1, .failedPath = "cctv", .tree = fileOnly},
      {.name = "GreetingIsOneRequest", .out = Sink::kRequests, .greeting = greeting,
       .tree = made},
      {.name = "FailureLineIsOneRequest", .setup = File("cctv"), .err = Sink::kRequests,
       .status = 1, .failedPath = "cctv", .tree = fileOnly},
      {.name = "GreetingOnPipe", .out = Sink::kPipe, .err = Sink::kPipe, .greeting = greeting,
       .tree = made},
      {.name = "FailureLineOnPipe", .setup = File("cctv"), .out = Sink::kPipe,
       .err = Sink::kPipe, .status = 1, .failedPath = "cctv", .tree = fileOnly},
      {.name = "StdoutNull", .out = Sink::kNull, .tree = made},
      {.name = "StdoutNone", .out = Sink::kNone, .tree = made},
      {.name = "StdoutFull", .out = Sink::kFull, .tree = made},
      {.name = "StdoutBrokenPipe", .out = Sink::kBrokenPipe, .tree = made},
      {.name = "StderrNoneOnFailure", .setup = File("cctv"), .err = Sink::kNone,
       .status = 1, .tree = fileOnly},
      {.name = "StderrFullOnFailure", .setup = File("cctv"), .err = Sink::kFull,
       .status = 1, .tree = fileOnly},
      {.name = "StderrBrokenPipeOnFailure", .setup = File("cctv"), .err = Sink::kBrokenPipe,
       .status = 1, .tree = fileOnly},
      {.name = "GreetingShows", .out = Sink::kScreen, .err = Sink::kScreen,
       .greeting = greeting, .tree = made},
      {.name = "FailureLineShows", .setup = File("cctv"), .out = Sink::kScreen,
       .err = Sink::kScreen, .status = 1, .failedPath = "cctv", .tree = fileOnly},
      {.name = "LineInScriptsShows", .probe = true, .out = Sink::kScreen, .err = Sink::kScreen,
       .greeting = scripts + "\n"},
      {.name = "FailureLineInScriptsShows", .probe = true, .args = {"err"},
       .out = Sink::kScreen, .err = Sink::kScreen, .status = 1, .failedPath = scripts},
      // A parent may hand down a console that its children may only write to.
      {.name = "LineInScriptsShowsOnWriteOnlyScreen", .probe = true,
       .out = Sink::kWriteOnlyScreen, .err = Sink::kWriteOnlyScreen, .greeting = scripts + "\n"},
      {.name = "LineInScriptsOnPipeIsItsUtf8Bytes", .probe = true, .out = Sink::kPipe,
       .greeting = scripts + "\n"},
      // Copies let go together on one fresh directory race each other through
      // every look and mkdir; each must still greet.
      {.name = "ManyCopiesAtOnce", .greeting = greeting, .tree = made, .copies = 16},
      // What a program leaves in its folder may lead out of it; clearing up
      // after it must not reach through.
      {.name = "RemovalLeavesWhatLinksLeadTo",
       .needs = {Need::kDirectoryLink, Need::kAnyFileLink}, .greeting = greeting,
       .tree = made, .linksOut = true},
  };
  // clang-format on
}

}  // namespace blackbox
