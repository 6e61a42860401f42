// Runs every case of the table against the program, as a user would start
// it, each in a scratch working directory of its own, and checks the exact
// bytes on each stream, the exit status and the tree left behind. Prints a
// line for each case that fails or cannot run here, then one line of totals;
// on a terminal, a progress line too.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cases.h"
#include "check.h"
#include "fixtures.h"
#include "process.h"

namespace blackbox {

namespace {

// What a case run alone returns when it cannot run here: the code that
// ctest and automake take for a skip.
constexpr int kSkipped = 77;
// What the runner returns when it cannot run at all.
constexpr int kCannotRun = 2;

// The usage, naming the programs as this system names them.
std::string Usage() {
  const std::string runner = ProgramName("blackbox");
  return "usage: " + runner + " [--program=PATH] [--line-probe=PATH] [--rounds=N] [--case=NAME]\n" +
         "       " + runner + " --report | --list | --check-build | --help | /?\n" +
         "\n"
         "Runs each case of the table against the program, or only --case=NAME. It\n"
         "first names the program, the system and itself, then prints a line for\n"
         "each case that fails or skips (with --case, for that case whatever its\n"
         "result), then the totals. Exits 0 when none failed; with --case, 77 when\n"
         "that case skipped; 2 when it cannot run at all.\n"
         "\n"
         "  --program=PATH     the program to test (default: " +
         ProgramName("hello") + " beside the runner)\n" +
         "  --line-probe=PATH  the line probe (default: " + ProgramName("line_probe") +
         " beside the runner)\n" +
         "  --rounds=N         rounds of the cases that start many copies (default 40)\n"
         "  --report           for each case that lays out a link, what the system\n"
         "                     answered of each entry, what the program did and\n"
         "                     the case's result, for whoever is told of a failure\n"
         "  --list             print the cases' names, one a line\n"
         "  --check-build      check that the runner takes the system for the build\n"
         "                     that the system's own ver says, and say which wants\n"
         "                     of the rows it takes\n"
         "\n"
         "Each case runs in a new folder under the system's temporary folder, or\n"
         "under BLACKBOX_SCRATCH where that names one.\n";
}

struct Options {
  fs::path program;
  fs::path lineProbe;
  int rounds = 40;
  std::optional<std::string> only;  // one case's name
  bool report = false;
};

const fs::path& ProgramOf(const Case& c, const Options& options) {
  return c.probe ? options.lineProbe : options.program;
}

// What the system lacks of what is asked for, found out the first time it
// is asked: trying lays out scratch folders, and the answer stays.
template <typename Asked>
const WhyNot& Known(Asked asked) {
  static std::map<Asked, WhyNot> known;
  auto it = known.find(asked);
  if (it == known.end()) it = known.emplace(asked, Lacks(asked)).first;
  return it->second;
}

// Why c cannot run here at all: what the system lacks of its sinks, or of
// a need that all of the case rests on.
WhyNot Unavailable(const Case& c) {
  for (const Sink sink : {c.out, c.err}) {
    if (const WhyNot& why = Known(sink)) return why;
  }
  for (const Need need : c.needs) {
    if (LeftUnchecked(need) != Unchecked::kAll) continue;
    if (const WhyNot& why = Known(need)) return why;
  }
  return {};
}

// What a case that can run leaves unchecked here, and why.
struct Unknowns {
  bool cause = false;
  bool tree = false;
  std::string why;
};

Unknowns UncheckedHere(const Case& c) {
  Unknowns unknowns;
  for (const Need need : c.needs) {
    const Unchecked part = LeftUnchecked(need);
    if (part == Unchecked::kAll) continue;
    const WhyNot& why = Known(need);
    if (!why) continue;
    unknowns.tree = true;
    unknowns.cause = unknowns.cause || part == Unchecked::kCauseAndTree;
    if (!unknowns.why.empty()) unknowns.why += "; ";
    unknowns.why += why.Text();
  }
  return unknowns;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What reached each of the copy's streams, where its sink keeps it, and its
// screen.
void ReadBack(Process& copy, const Case& c, const fs::path& streams, Result& result) {
  Delivered& delivered = DeliveredBy(copy);
  for (auto [sink, text, bytes, file] :
       {std::tuple{c.out, &result.out, &delivered.out, "stdout"},
        std::tuple{c.err, &result.err, &delivered.err, "stderr"}}) {
    if (sink == Sink::kFile) *text = ReadWhole(streams / file);
    if (sink == Sink::kPipe || sink == Sink::kRequests) *text = std::move(*bytes);
  }
  result.outRequests = delivered.outRequests;
  result.errRequests = delivered.errRequests;
  if (IsScreen(c.out) || IsScreen(c.err)) result.screen = std::move(delivered.screen);
}

// Starts copies of the program in cwd, lets them go together, and collects
// each. A copy that has not ended a minute on is killed, and says so.
std::vector<Result> Run(const fs::path& program, const Case& c, const fs::path& cwd, int copies) {
  std::vector<Result> results(static_cast<std::size_t>(copies));
  std::vector<Copy> started;
  std::vector<Result*> startedResults;
  std::vector<fs::path> streams;
  for (Result& result : results) {
    const fs::path dir = cwd.parent_path() / ("streams" + std::to_string(streams.size()));
    fs::create_directories(dir);
    if (Copy copy = Start(program, c, cwd, dir, result.trouble)) {
      started.push_back(std::move(copy));
      startedResults.push_back(&result);
      streams.push_back(dir);
    }
  }
  Release();
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const bool drained = Drain(started, deadline);
  for (std::size_t i = 0; i < started.size(); ++i) {
    Result& result = *startedResults[i];
    std::vector<std::string> trouble;
    if (!drained) trouble.emplace_back("a stream was still open 60 s on");
    std::string signal;
    std::optional<int> status = Wait(*started[i], deadline, signal);
    if (!status) {
      Terminate(*started[i]);
      trouble.emplace_back("still running 60 s on, and killed");
    } else {
      result.status = *status;
    }
    if (!signal.empty()) trouble.push_back(signal);
    for (const std::string& what : trouble) {
      result.trouble += (result.trouble.empty() ? "" : "; ") + what;
    }
    ReadBack(*started[i], c, streams[i], result);
  }
  // The stream folders go with the case's scratch folder, which holds them.
  return results;
}

void CheckTree(const Case& c, const fs::path& work, Findings& findings) {
  const std::vector<std::string> tree = Tree(work);
  findings.Expect("tree", tree, c.tree, Joined(tree), Joined(c.tree));
  for (const std::string& entry : c.modes) {
    const std::string path = entry.substr(0, entry.find(' '));
    const std::string want = entry.substr(entry.find(' ') + 1);
    const std::string got = Mode(work / path);
    if (!got.empty()) findings.ExpectText("mode of " + path, got, want);
  }
}

// What the program makes, as a second run must leave it.
std::string Identities(const fs::path& work) {
  return Identity(work / "cctv") + " " + Identity(work / "cctv/abc");
}

// One line that a terminal rewrites in place: which case, of how many.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}

  void Show(const std::string& text) {
    if (!shown_) return;
    // Blanks over whatever the last line had beyond this one.
    const std::size_t pad = text.size() < width_ ? width_ - text.size() : 0;
    std::printf("\r%s%*s", text.c_str(), static_cast<int>(pad), "");
    if (pad > 0) std::printf("\r%s", text.c_str());
    width_ = text.size();
    std::fflush(stdout);
  }

  [[nodiscard]] bool Shown() const { return shown_; }

  // Clears the line, so that what is printed next starts on a clean one.
  void Clear() {
    if (!shown_ || width_ == 0) return;
    std::printf("\r%*s\r", static_cast<int>(width_), "");
    width_ = 0;
  }

 private:
  bool shown_;
  std::size_t width_ = 0;
};

// Everything under dir, with each entry's identity and mode: what a change
// through a link would show in.
std::vector<std::string> Snapshot(const fs::path& dir) {
  std::vector<std::string> entries;
  for (const std::string& entry : Tree(dir)) {
    const fs::path path = dir / entry.substr(2);
    entries.push_back(entry);
    entries.back().append(" ").append(Identity(path)).append(" ").append(Mode(path));
  }
  return entries;
}

// Plants links in work to a folder, a file and a closed folder outside it,
// removes the scratch folder root that holds work, and checks that what the
// links lead to is as it was.
void CheckRemovalLeavesLinkTargets(const fs::path& root, const fs::path& work, Findings& findings) {
  const fs::path outsideRoot = MakeScratch();
  const fs::path outside = outsideRoot / "work";
  WhyNot why = MakeDirectory(outside / "folder");
  if (!why) why = MakeFile(outside / "folder" / "kept");
  if (!why) why = MakeFile(outside / "file");
  if (!why) why = MakeDirectory(outside / "closed");
  if (!why) why = MakeFile(outside / "closed" / "kept");
  if (!why) why = DenyNewEntries(outside / "closed");
  const std::vector<std::string> before = Snapshot(outside);
  if (!why) why = MakeDirectoryLink(work / "to-folder", outside / "folder");
  if (!why) why = MakeFileLink(work / "to-file", outside / "file");
  if (!why) why = MakeDirectoryLink(work / "to-closed", outside / "closed");
  if (why) {
    findings.Add("the links out could not be made: " + why.Text());
  } else {
    const WhyNot left = RemoveScratch(root);
    const std::vector<std::string> after = Snapshot(outside);
    findings.Expect("outside the removed scratch folder,", after, before, Joined(after),
                    Joined(before));
    if (left) findings.Add(left.Text());
  }
  if (const WhyNot left = RemoveScratch(outsideRoot)) findings.Add(left.Text());
}

// Runs c once, or for rounds when it starts many copies, checking all but
// what unknowns leaves out; returns what differed, or what could not be
// laid out.
std::string RunCase(const Case& c, const Options& options, const Unknowns& unknowns,
                    const std::string& label, Progress& progress) {
  const int rounds = c.copies > 1 ? options.rounds : 1;
  for (int round = 0; round < rounds; ++round) {
    if (rounds > 1) {
      std::string where = "round ";
      where.append(std::to_string(round + 1)).append(" of ").append(std::to_string(rounds));
      progress.Show(std::string(label).append(", ").append(where));
      // A pipe or a file gets no progress line, but must not fall silent for
      // long: a line every ten rounds.
      if (!progress.Shown() && round % 10 == 0) {
        std::printf("%s: %s\n", c.name, where.c_str());
        std::fflush(stdout);
      }
    }
    const fs::path root = MakeScratch();
    const fs::path work = root / "work";
    Findings findings;
    // What the case needs of the system was checked before; a layout that
    // fails now is trouble, not a lack.
    if (const WhyNot failed = c.setup ? c.setup(work) : WhyNot()) {
      findings.Add("the layout could not be made: " + failed.Text());
    } else {
      // A second either side: the program's clock and the runner's need not
      // turn over the second at the same instant.
      const std::string before = LocalHead(-1);
      const fs::path& program = ProgramOf(c, options);
      std::vector<Result> results = Run(program, c, work, c.copies);
      if (c.again) {
        const std::string first = Identities(work);
        results.push_back(Run(program, c, work, 1).front());
        findings.ExpectText("after a second run, identities", Identities(work), first);
      }
      const std::string after = LocalHead(1);
      const Answers answers = {.before = before,
                               .after = after,
                               .causeKnown = !unknowns.cause,
                               .causeText = CauseText(c.cause)};
      for (const Result& result : results) Check(c, result, answers, findings);
      if (!unknowns.tree) CheckTree(c, work, findings);
      if (c.linksOut) CheckRemovalLeavesLinkTargets(root, work, findings);
    }
    // What a case leaves that cannot go fails it: the next run, or another
    // user, would meet it.
    if (const WhyNot left = RemoveScratch(root)) findings.Add(left.Text());
    if (!findings.Empty()) {
      return (rounds > 1 ? "round " + std::to_string(round) + ": " : "") + findings.Text();
    }
  }
  return "";
}

// How a case ends: passed, failed with what differed, or skipped with why.
struct Verdict {
  enum Kind { kPassed, kFailed, kSkipped } kind = kPassed;
  std::string why;
};

// Runs c as a run of the table does, unless the system lacks what all of it
// needs, and says how it ended.
Verdict Judge(const Case& c, const Options& options, const std::string& label, Progress& progress) {
  if (const WhyNot why = Unavailable(c)) return {Verdict::kSkipped, why.Text()};
  const Unknowns unknowns = UncheckedHere(c);
  const std::string differs = RunCase(c, options, unknowns, label, progress);
  if (!differs.empty()) return {Verdict::kFailed, differs};
  // What could be checked passed; what could not is a skip, and says so.
  if (unknowns.tree) {
    return {Verdict::kSkipped, std::string("ran, but left ") +
                                   (unknowns.cause ? "the cause and the tree" : "the tree") +
                                   " unchecked: " + unknowns.why};
  }
  return {};
}

// Whether c lays out a link: what each system makes of one is its own, and
// the kinds that only a real Windows makes no CI here ever meets.
bool LaysOutALink(const Case& c) {
  if (!c.setup) return false;
  return std::any_of(c.needs.begin(), c.needs.end(), [](Need need) {
    return need == Need::kDirectoryLink || need == Need::kAnyFileLink ||
           need == Need::kFileLinkToDirectory || need == Need::kDanglingLink;
  });
}

// For each case that lays out a link: the layout, what the program's layer
// sees of each entry, what the case wants and what the program did, then
// the case's result as a run of it would end. Whoever runs it sends the
// whole of it with a failure; its status says only that it could report.
int Report(const std::vector<const Case*>& cases, const Options& options) {
  Progress progress(false);
  int rows = 0;
  for (const Case* c : cases) {
    if (!LaysOutALink(*c)) continue;
    ++rows;
    std::printf("row %s\n", c->name);
    if (const WhyNot why = Unavailable(*c)) {
      std::printf("  not laid out: %s\n  result: SKIP %s\n", why.Text().c_str(),
                  why.Text().c_str());
      continue;
    }
    const fs::path root = MakeScratch();
    const fs::path work = root / "work";
    if (const WhyNot failed = c->setup(work)) {
      std::printf("  the layout could not be made: %s\n", failed.Text().c_str());
    } else {
      for (const std::string& entry : Tree(work)) {
        std::printf("  %s: %s\n", entry.c_str(), LayerSees(work / entry.substr(2)).c_str());
      }
      const Result result = Run(options.program, *c, work, 1).front();
      std::string wants = "status " + std::to_string(c->status);
      if (!c->greeting.empty()) wants += ", stdout " + Quoted(c->greeting);
      const bool causeKnown = CauseWanted(*c, true);
      if (const std::string line = WantedLine(c->failedPath, causeKnown, CauseText(c->cause));
          !line.empty()) {
        wants += ", stderr \"YYYY/MM/DD HH:MM:SS " + line + (causeKnown ? "" : "...") + "\\n\"";
      }
      if (!c->orFailedPath.empty()) wants += ", or naming " + c->orFailedPath;
      std::printf("  wants: %s, tree %s\n", wants.c_str(), Joined(c->tree).c_str());
      std::printf("  got: status %d, stdout %s, stderr %s%s%s, tree %s\n", result.status,
                  Quoted(result.out.value_or("")).c_str(), Quoted(result.err.value_or("")).c_str(),
                  result.trouble.empty() ? "" : ", ", result.trouble.c_str(),
                  Joined(Tree(work)).c_str());
    }
    if (const WhyNot left = RemoveScratch(root)) std::printf("  %s\n", left.Text().c_str());
    // As a run of the case would end: what differs between wants and got
    // may be what the system lacks, which the run would skip on.
    const Verdict verdict = Judge(*c, options, c->name, progress);
    static constexpr const char* kResults[] = {"passed", "FAIL ", "SKIP "};
    std::printf("  result: %s%s\n", kResults[verdict.kind], verdict.why.c_str());
    std::fflush(stdout);
  }
  std::printf("report: %d cases that lay out a link\n", rows);
  return 0;
}

// A positive count from text, or nothing.
std::optional<int> PositiveCount(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// Takes "--name=value" into value; false when arg is not that option.
bool TakeValue(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() < name.size() + 1 || arg[name.size()] != '=') {
    return false;
  }
  value = arg.substr(name.size() + 1);
  return true;
}

int CannotRun(const std::string& why) {
  std::fprintf(stderr, "blackbox: %s\n", why.c_str());
  return kCannotRun;
}

// Holds WindowsBuild, on which the rows' wants turn, to what the system
// itself reports, and says which side of each row's boundary it is on.
int CheckBuild() {
  const std::optional<unsigned> taken = WindowsBuild();
  const std::optional<unsigned> reported = ReportedWindowsBuild();
  if (!taken || !reported || *taken != *reported) {
    const auto text = [](std::optional<unsigned> build) {
      return build ? "build " + std::to_string(*build) : std::string("no build");
    };
    std::printf("build: the runner takes this system for %s, but it reports %s\n",
                text(taken).c_str(), text(reported).c_str());
    return 1;
  }
  std::printf("build: %u, as the system reports it: the wants %s build %u\n", *taken,
              *taken < kWrongTypeLinksRefusedFrom ? "before" : "from", kWrongTypeLinksRefusedFrom);
  return 0;
}

int Main(int argc, char** argv) {
  Options options;
  options.program = RunnerDirectory() / ProgramName("hello");
  options.lineProbe = RunnerDirectory() / ProgramName("line_probe");
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string value;
    // "/?" as Windows' own commands take it.
    if (arg == "--help" || arg == "/?") {
      std::printf("%s", Usage().c_str());
      return 0;
    }
    if (arg == "--list") {
      list = true;
    } else if (arg == "--check-build") {
      return CheckBuild();
    } else if (arg == "--report") {
      options.report = true;
    } else if (TakeValue(arg, "--program", value)) {
      options.program = fs::absolute(value);
    } else if (TakeValue(arg, "--line-probe", value)) {
      options.lineProbe = fs::absolute(value);
    } else if (TakeValue(arg, "--rounds", value)) {
      const std::optional<int> rounds = PositiveCount(value);
      if (!rounds) return CannotRun("--rounds=" + value + ": not a positive whole number");
      options.rounds = *rounds;
    } else if (TakeValue(arg, "--case", value)) {
      if (value.empty())
        return CannotRun("--case= names no case; see " + ProgramName("blackbox") + " --list");
      options.only = value;
    } else {
      return CannotRun("unknown argument " + std::string(arg) + "; see " + ProgramName("blackbox") +
                       " --help");
    }
  }
  // Each row as this system is documented to answer it.
  std::vector<Case> cases = Cases();
  for (Case& c : cases) c = WantedOn(std::move(c), WindowsBuild());
  if (list) {
    for (const Case& c : cases) std::printf("%s\n", c.name);
    return 0;
  }
  std::vector<const Case*> chosen;
  for (const Case& c : cases) {
    if (!options.only || *options.only == c.name) chosen.push_back(&c);
  }
  if (chosen.empty())
    return CannotRun("no case " + *options.only + "; see " + ProgramName("blackbox") + " --list");
  if (const WhyNot why = NotAProgram(options.program)) {
    return CannotRun(why.Text() + "; give --program=PATH");
  }
  if (std::any_of(chosen.begin(), chosen.end(), [](const Case* c) { return c->probe; })) {
    if (const WhyNot why = NotAProgram(options.lineProbe)) {
      return CannotRun(why.Text() + "; give --line-probe=PATH");
    }
  }

  // What was tested, where, and by what, for whoever reads the report.
  const std::string version = ProgramVersion(options.program);
  std::printf("blackbox %s: testing %s%s on %s\n", BLACKBOX_VERSION,
              options.program.string().c_str(),
              version.empty() ? "" : (" (version " + version + ")").c_str(), SystemName().c_str());
  std::fflush(stdout);
  if (options.report) return Report(chosen, options);

  Progress progress(OnTerminal());
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  const auto total = std::to_string(chosen.size());
  for (const Case* c : chosen) {
    std::string label = "[";
    label.append(std::to_string(passed + failed + skipped + 1)).append("/").append(total);
    label.append("] ").append(c->name);
    progress.Show(label);
    const Verdict verdict = Judge(*c, options, label, progress);
    progress.Clear();
    if (verdict.kind == Verdict::kSkipped) {
      ++skipped;
      std::printf("SKIP %s: %s\n", c->name, verdict.why.c_str());
    } else if (verdict.kind == Verdict::kFailed) {
      ++failed;
      std::printf("FAIL %s: %s\n", c->name, verdict.why.c_str());
    } else {
      ++passed;
      if (options.only) std::printf("PASS %s\n", c->name);
    }
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  if (failed > 0) return 1;
  return options.only && skipped > 0 ? kSkipped : 0;
}

}  // namespace

}  // namespace blackbox

int main(int argc, char** argv) {
  try {
    return blackbox::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "blackbox: %s\n", e.what());
    return 2;
  }
}
