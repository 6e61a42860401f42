// What the runner's parts share: the options a run takes, the progress
// line, and each part's entry: running copies of the program (run.cpp),
// judging a case (judge.cpp) and the report (report.cpp). The command line
// is runner.cpp's.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "check.h"

namespace blackbox {

// What the command line asks of a run.
struct Options {
  fs::path program;
  fs::path lineProbe;
  int rounds = 40;
  std::optional<std::string> only;  // one case's name
  bool report = false;
};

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

// Starts copies of the program in cwd, lets them go together, and collects
// each. A copy that has not ended a minute on is killed, and says so.
std::vector<Result> Run(const fs::path& program, const Case& c, const fs::path& cwd, int copies);

// Why c cannot run here at all: what the system lacks of its sinks, or of
// a need that all of the case rests on.
WhyNot Unavailable(const Case& c);

// How a case ends: passed, failed with what differed, or skipped with why.
struct Verdict {
  enum Kind { kPassed, kFailed, kSkipped } kind = kPassed;
  std::string why;
};

// Runs c as a run of the table does, unless the system lacks what all of it
// needs, and says how it ended.
Verdict Judge(const Case& c, const Options& options, const std::string& label, Progress& progress);

// For each case that lays out a link: the layout, what the program's layer
// sees of each entry, what the case wants and what the program did, then
// the case's result as a run of it would end. Whoever runs it sends the
// whole of it with a failure; its status says only that it could report.
int Report(const std::vector<const Case*>& cases, const Options& options);

}  // namespace blackbox
