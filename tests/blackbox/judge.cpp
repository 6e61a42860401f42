// Judges a case: whether the system has what it needs, then each round of
// it laid out in a scratch folder, run, and held to what the row wants,
// with the tree it leaves and, where it plants links out, what they lead to.
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "fixtures.h"
#include "runner.h"

namespace blackbox {

namespace {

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

}  // namespace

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

}  // namespace blackbox
