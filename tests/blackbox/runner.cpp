// Runs every case of the table against the program, as a user would start
// it, each in a scratch working directory of its own, and checks the exact
// bytes on each stream, the exit status and the tree left behind. Prints a
// line for each case that fails or cannot run here, then one line of totals.
//
//   blackbox [--program=PATH] [--line-probe=PATH] [--rounds=N] [--case=NAME]
//
// The program and the probe default to those beside the runner.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cases.h"
#include "launcher.h"

namespace blackbox {

namespace {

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
  if (c.refused) return RefusalUnavailable(ProgramOf(c, options));
  return "";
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

// Runs c once, or for rounds when it starts many copies; returns what
// differed.
std::string RunCase(const Case& c, const Options& options, std::string& skipped) {
  Launch launch{.program = ProgramOf(c, options),
                .args = c.args,
                .out = c.out,
                .err = c.err,
                .env = c.env,
                .umask = c.umask,
                .refused = c.refused};
  const int rounds = c.copies > 1 ? options.rounds : 1;
  for (int round = 0; round < rounds; ++round) {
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
        results.push_back(Run(work, launch).front());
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

bool TakeValue(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}

int Main(int argc, char** argv) {
  Options options;
  options.program = RunnerDirectory() / ProgramName("hello");
  options.lineProbe = RunnerDirectory() / ProgramName("line_probe");
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeValue(argv[i], "--program", value)) {
      options.program = fs::absolute(value);
    } else if (TakeValue(argv[i], "--line-probe", value)) {
      options.lineProbe = fs::absolute(value);
    } else if (TakeValue(argv[i], "--rounds", value)) {
      options.rounds = std::stoi(value);
    } else if (TakeValue(argv[i], "--case", value)) {
      options.only = value;
    } else if (!TakeOption(argv[i])) {
      std::fprintf(stderr, "blackbox: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!fs::exists(options.program)) {
    std::fprintf(stderr, "blackbox: no program at %s; give --program=PATH\n",
                 options.program.string().c_str());
    return 2;
  }

  int passed = 0;
  int failed = 0;
  int skipped = 0;
  for (const Case& c : Cases()) {
    if (!options.only.empty() && options.only != c.name) continue;
    std::string why = Unavailable(c, options);
    std::string differs;
    if (why.empty()) differs = RunCase(c, options, why);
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
  return failed == 0 && passed + skipped > 0 ? 0 : 1;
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
