// Runs every case of the table against the program, as a user would start
// it, each in a scratch working directory of its own, and checks the exact
// bytes on each stream, the exit status and the tree left behind. Prints a
// line for each case that fails or cannot run here, then one line of totals;
// on a terminal, a progress line too.
#include "runner.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cases.h"
#include "fixtures.h"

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
