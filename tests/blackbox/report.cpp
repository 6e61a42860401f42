// The report that a user sends with a failure: for each case that lays out
// a link, what the system answered of each entry, and what the program did.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "fixtures.h"
#include "runner.h"

namespace blackbox {

namespace {

// Whether c lays out a link: what each system makes of one is its own, and
// the kinds that only a real Windows makes no CI here ever meets.
bool LaysOutALink(const Case& c) {
  if (!c.setup) return false;
  return std::any_of(c.needs.begin(), c.needs.end(), [](Need need) {
    return need == Need::kDirectoryLink || need == Need::kAnyFileLink ||
           need == Need::kFileLinkToDirectory || need == Need::kDanglingLink;
  });
}

}  // namespace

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

}  // namespace blackbox
