// Runs every case of the table against the program, as a user would start
// it, each in a scratch working directory of its own, and checks the exact
// bytes on each stream, the exit status and the tree left behind. Prints a
// line for each case that fails or cannot run here, then one line of totals;
// on a terminal, a progress line too.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cases.h"
#include "launcher.h"

namespace blackbox {

namespace {

// What a case run alone returns when it cannot run here: the code that
// ctest and automake take for a skip.
constexpr int kSkipped = 77;

constexpr std::string_view kUsage =
    "usage: blackbox [--program=PATH] [--line-probe=PATH] [--rounds=N] [--case=NAME]\n"
    "       blackbox --list | --help | --cause=NAME [--language=default]\n"
    "\n"
    "Runs each case of the table against the program, or only --case=NAME, and\n"
    "prints a line for each case that fails or skips, then the totals. Exits 0\n"
    "when none failed; with --case, 77 when that case skipped.\n"
    "\n"
    "  --program=PATH     the program to test (default: hello beside the runner)\n"
    "  --line-probe=PATH  the line probe (default: line_probe beside the runner)\n"
    "  --rounds=N         rounds of the cases that start many copies (default 40)\n"
    "  --list             print the cases' names, one a line\n"
    "  --cause=NAME       print this system's text for not-a-directory, exists or\n"
    "                     access-denied; --language=default: in the language the\n"
    "                     system picks by itself\n";

struct Options {
  fs::path program;
  fs::path lineProbe;
  int rounds = 40;
  std::string only;  // one case's name
};
// A string as C++ would write it, so that every byte of a mismatch shows on
// one line.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out = "{";
  for (const std::string& line : lines) out += (out.size() > 1 ? ", " : "") + Quoted(line);
  return out + "}";
}

bool IsHead(std::string_view text) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

constexpr std::size_t kHeadSize = 20;

// Collects what differs between what a case wants and what it got.
class Findings {
 public:
  void Add(const std::string& what) {
    // Enough to see what went wrong, on a line a terminal can still show.
    constexpr std::size_t kMost = 1500;
    if (text_.size() >= kMost) return;
    text_ += (text_.empty() ? "" : "; ") + what;
    if (text_.size() >= kMost) text_ = text_.substr(0, kMost) + " ...";
  }

  template <typename T>
  void Expect(const std::string& what, const T& got, const T& want, const std::string& shownGot,
              const std::string& shownWant) {
    if (!(got == want)) Add(what + " " + shownGot + ", want " + shownWant);
  }

  void ExpectText(const std::string& what, const std::string& got, const std::string& want) {
    Expect(what, got, want, Quoted(got), Quoted(want));
  }

  // text must be empty when line is, and otherwise exactly one log line: a
  // date and time head between before and after, line, and one line feed.
  void ExpectLogLine(const std::string& what, const std::string& text, const std::string& line,
                     const std::string& before, const std::string& after) {
    if (line.empty()) return ExpectText(what, text, "");
    const std::string head = text.substr(0, kHeadSize);
    if (!IsHead(head)) {
      Add(what + " " + Quoted(text) + " has no date and time head");
    } else if (head < before || head > after) {
      Add(what + " head " + Quoted(head) + " is not local time, from " + Quoted(before) + " to " +
          Quoted(after));
    }
    ExpectText(what + " after the head", text.substr(std::min(text.size(), kHeadSize)),
               line + "\n");
  }

  [[nodiscard]] bool Empty() const { return text_.empty(); }
  [[nodiscard]] const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

const fs::path& ProgramOf(const Case& c, const Options& options) {
  return c.probe ? options.lineProbe : options.program;
}

// Why c cannot run here, or empty when it can.
std::string Unavailable(const Case& c, const Options& options) {
  if (c.probe && !fs::exists(options.lineProbe)) {
    return "no line probe at " + options.lineProbe.string();
  }
  for (const Sink sink : {c.out, c.err}) {
    if (std::string why = SinkUnavailable(sink); !why.empty()) return why;
  }
  if (c.umask != -1) {
    if (std::string why = UmaskUnavailable(); !why.empty()) return why;
  }
  if (!c.env.empty()) {
    if (std::string why = LanguageUnavailable(c.env); !why.empty()) return why;
  }
  if (c.refused) return RefusalUnavailable(ProgramOf(c, options));
  return "";
}

// Starts copies of the program in cwd, lets them go together, and collects
// each. A copy that has not ended a minute on is killed, and says so.
std::vector<Result> Run(const fs::path& cwd, const Launch& launch, int copies) {
  std::vector<Result> results(static_cast<std::size_t>(copies));
  std::vector<Copy> started;
  std::vector<Result*> startedResults;
  std::vector<fs::path> streams;
  for (Result& result : results) {
    streams.push_back(cwd.parent_path() / ("streams" + std::to_string(streams.size())));
    fs::create_directories(streams.back());
    if (Copy copy = Start(cwd, streams.back(), launch, result.trouble)) {
      started.push_back(std::move(copy));
      startedResults.push_back(&result);
    }
  }
  Release(started);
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
    ReadBack(*started[i], launch, result);
  }
  started.clear();
  for (const fs::path& dir : streams) RemoveScratch(dir);
  return results;
}

void Check(const Case& c, const Result& result, const std::string& before, const std::string& after,
           Findings& findings) {
  if (!result.trouble.empty()) findings.Add(result.trouble);
  findings.Expect("status", result.status, c.status, std::to_string(result.status),
                  std::to_string(c.status));
  const std::string line =
      c.failedPath.empty() ? "" : "mkdir " + c.failedPath + ": " + CauseText(c.cause);
  if (c.out == Sink::kScreen || c.err == Sink::kScreen) {
    // Both streams share the screen; a run writes to one of them only.
    const std::string shown = result.screen.value_or("");
    if (line.empty()) {
      findings.ExpectText("screen", shown, c.greeting);
    } else {
      findings.ExpectLogLine("screen", shown, line, before, after);
    }
  }
  if (result.out) findings.ExpectText("stdout", *result.out, c.greeting);
  if (result.err) findings.ExpectLogLine("stderr", *result.err, line, before, after);
  if (c.out == Sink::kRequests) {
    findings.Expect("stdout requests", result.outRequests, std::size_t{1},
                    std::to_string(result.outRequests), "1");
  }
  if (c.err == Sink::kRequests) {
    findings.Expect("stderr requests", result.errRequests, std::size_t{line.empty() ? 0u : 1u},
                    std::to_string(result.errRequests), line.empty() ? "0" : "1");
  }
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

// Runs c once, or for rounds when it starts many copies; returns what
// differed.
std::string RunCase(const Case& c, const Options& options, const std::string& label,
                    Progress& progress, std::string& skipped) {
  Launch launch{.program = ProgramOf(c, options),
                .args = c.args,
                .out = c.out,
                .err = c.err,
                .env = c.env,
                .umask = c.umask,
                .refused = c.refused};
  const int rounds = c.copies > 1 ? options.rounds : 1;
  for (int round = 0; round < rounds; ++round) {
    if (rounds > 1) {
      progress.Show(label + ", round " + std::to_string(round + 1) + " of " +
                    std::to_string(rounds));
    }
    const fs::path root = MakeScratch();
    const fs::path work = root / "work";
    Findings findings;
    skipped = c.setup ? c.setup(work) : "";
    if (skipped.empty()) {
      // A second either side: the program's clock and the runner's need not
      // turn over the second at the same instant.
      const std::string before = LocalHead(-1);
      std::vector<Result> results = Run(work, launch, c.copies);
      if (c.again) {
        const std::string first = Identities(work);
        results.push_back(Run(work, launch, 1).front());
        findings.ExpectText("after a second run, identities", Identities(work), first);
      }
      const std::string after = LocalHead(1);
      for (const Result& result : results) Check(c, result, before, after, findings);
      CheckTree(c, work, findings);
    }
    RemoveScratch(root);
    if (!skipped.empty()) return "";
    if (!findings.Empty()) {
      return (rounds > 1 ? "round " + std::to_string(round) + ": " : "") + findings.Text();
    }
  }
  return "";
}

bool TakeCause(std::string_view name, Cause& cause) {
  for (const Cause known : {Cause::kNotDirectory, Cause::kExists, Cause::kAccessDenied}) {
    if (CauseName(known) == name) {
      cause = known;
      return true;
    }
  }
  return false;
}

int Main(int argc, char** argv) {
  Options options;
  options.program = RunnerDirectory() / ProgramName("hello");
  options.lineProbe = RunnerDirectory() / ProgramName("line_probe");
  bool list = false;
  std::string cause;
  std::string language;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string value;
    if (arg == "--help") {
      std::printf("%.*s%.*s", static_cast<int>(kUsage.size()), kUsage.data(),
                  static_cast<int>(OptionUsage().size()), OptionUsage().data());
      return 0;
    }
    if (arg == "--list") {
      list = true;
    } else if (TakeValue(arg, "--program", value)) {
      options.program = fs::absolute(value);
    } else if (TakeValue(arg, "--line-probe", value)) {
      options.lineProbe = fs::absolute(value);
    } else if (TakeValue(arg, "--rounds", value)) {
      options.rounds = std::stoi(value);
    } else if (!TakeValue(arg, "--case", options.only) && !TakeValue(arg, "--cause", cause) &&
               !TakeValue(arg, "--language", language) && !TakeOption(arg)) {
      std::fprintf(stderr, "blackbox: unknown argument %s; see blackbox --help\n", argv[i]);
      return 2;
    }
  }
  const std::vector<Case> cases = Cases();
  if (list) {
    for (const Case& c : cases) std::printf("%s\n", c.name);
    return 0;
  }
  if (!cause.empty()) {
    Cause which{};
    if (!TakeCause(cause, which) || (!language.empty() && language != "default")) {
      std::fprintf(stderr, "blackbox: no such cause or language; see blackbox --help\n");
      return 2;
    }
    // No line end: the text is all that is asked for, and a Windows console
    // program would end a line with CR LF.
    std::fputs(CauseText(which, language == "default").c_str(), stdout);
    return 0;
  }
  if (!options.only.empty() && std::none_of(cases.begin(), cases.end(), [&](const Case& c) {
        return c.name == options.only;
      })) {
    std::fprintf(stderr, "blackbox: no case %s; see blackbox --list\n", options.only.c_str());
    return 2;
  }
  if (!fs::exists(options.program)) {
    std::fprintf(stderr, "blackbox: no program at %s; give --program=PATH\n",
                 options.program.string().c_str());
    return 2;
  }

  Progress progress(OnTerminal());
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  const auto total = std::to_string(options.only.empty() ? cases.size() : 1);
  for (const Case& c : cases) {
    if (!options.only.empty() && options.only != c.name) continue;
    std::string label = "[";
    label.append(std::to_string(passed + failed + skipped + 1)).append("/").append(total);
    label.append("] ").append(c.name);
    progress.Show(label);
    std::string why = Unavailable(c, options);
    std::string differs;
    if (why.empty()) differs = RunCase(c, options, label, progress, why);
    progress.Clear();
    if (!why.empty()) {
      ++skipped;
      std::printf("SKIP %s: %s\n", c.name, why.c_str());
    } else if (!differs.empty()) {
      ++failed;
      std::printf("FAIL %s: %s\n", c.name, differs.c_str());
    } else {
      ++passed;
    }
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  if (failed > 0) return 1;
  return !options.only.empty() && skipped > 0 ? kSkipped : 0;
}

}  // namespace

bool TakeValue(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}

std::string_view CauseName(Cause cause) {
  switch (cause) {
    case Cause::kNotDirectory:
      return "not-a-directory";
    case Cause::kExists:
      return "exists";
    case Cause::kAccessDenied:
      return "access-denied";
  }
  return "";
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace blackbox

int main(int argc, char** argv) {
  try {
    return blackbox::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "blackbox: %s\n", e.what());
    return 2;
  }
}
