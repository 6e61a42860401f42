// The black-box table's own rules, which no run of it shows: which wants a
// row has on which Windows, and which of the paths it allows a log line
// names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../blackbox/cases.h"
#include "../blackbox/check.h"

namespace {

using blackbox::Before;
using blackbox::Case;
using blackbox::kWrongTypeLinksRefusedFrom;

// A row whose wants differ before the boundary, as a file symbolic link to
// a directory's do: a failure from Windows 10 1803 on, a greeting before.
TEST(WantedOn, OlderWantsOnlyOnAWindowsBeforeTheirBuild) {
  const Case row = {.name = "Row",
                    .status = 1,
                    .failedPath = "cctv",
                    .tree = {"d real", "l cctv"},
                    .before = Before{.build = kWrongTypeLinksRefusedFrom,
                                     .greeting = "Hello Go\n",
                                     .tree = {"d real", "d real/abc", "l cctv"}}};
  const struct {
    const char* system;
    std::optional<unsigned> build;
    bool older;
  } systems[] = {
      {"Windows 7 SP1", 7601, true},
      {"Windows 8.1", 9600, true},
      {"Windows 10 1709", 16299, true},
      {"the last build before 1803", kWrongTypeLinksRefusedFrom - 1, true},
      {"Windows 10 1803", kWrongTypeLinksRefusedFrom, false},
      {"Windows 11 23H2", 22631, false},
      {"a system that is no Windows", std::nullopt, false},
  };
  for (const auto& system : systems) {
    SCOPED_TRACE(system.system);
    const Case wanted = blackbox::WantedOn(row, system.build);
    EXPECT_EQ(wanted.status, system.older ? 0 : 1);
    EXPECT_EQ(wanted.greeting, system.older ? "Hello Go\n" : "");
    EXPECT_EQ(wanted.failedPath, system.older ? "" : "cctv");
    const std::vector<std::string> tree =
        system.older ? row.before->tree : std::vector<std::string>{"d real", "l cctv"};
    EXPECT_EQ(wanted.tree, tree);
  }
}

// A row that allows a second path takes a line naming it, and holds a line
// naming neither to its own path, which that line then fails.
TEST(NamedPath, TheSecondPathAndNoOther) {
  const Case both = {.failedPath = "cctv", .orFailedPath = "cctv/abc"};
  const Case one = {.failedPath = "cctv"};
  const struct {
    const char* what;
    const Case& row;
    const char* line;
    const char* named;
  } lines[] = {
      {"its own path", both, "mkdir cctv: Access is denied.\n", "cctv"},
      {"its second path", both, "mkdir cctv/abc: Access is denied.\n", "cctv/abc"},
      {"a path below the second", both, "mkdir cctv/abc/x: Access is denied.\n", "cctv"},
      {"neither", both, "mkdir real: Access is denied.\n", "cctv"},
      {"no line", both, "", "cctv"},
      {"a second path the row does not allow", one, "mkdir cctv/abc: Not a directory\n", "cctv"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.what);
    EXPECT_EQ(blackbox::NamedPath(line.row, line.line), line.named);
  }
}

// A row that allows a second path takes any cause, on either; one that
// allows one is held to its cause wherever the system's is known.
TEST(CauseWanted, OnlyForARowOfOnePathWhereTheCauseIsKnown) {
  const Case both = {.failedPath = "cctv", .orFailedPath = "cctv/abc"};
  const Case one = {.failedPath = "cctv"};
  const struct {
    const char* what;
    const Case& row;
    bool systemCauseKnown;
    bool wanted;
  } rows[] = {
      {"one path, the cause known", one, true, true},
      {"one path, the cause the system's own", one, false, false},
      {"two paths, the cause known", both, true, false},
      {"two paths, the cause the system's own", both, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(blackbox::CauseWanted(row.row, row.systemCauseKnown), row.wanted);
  }
}

// The runner's verdict on one run of a row, fed what a real Windows gives,
// which no system here meets: a row that allows a second failing path takes
// a line naming either, whatever the cause, and one that allows one path is
// held to its cause.
TEST(Check, EitherPathAnyCauseOnlyWhereTheRowAllowsTwo) {
  const Case both = {.status = 1, .failedPath = "cctv", .orFailedPath = "cctv/abc"};
  const Case one = {.status = 1, .failedPath = "cctv"};
  const blackbox::Answers system = {.before = "2027/01/02 09:59:59 ",
                                    .after = "2027/01/02 10:00:01 ",
                                    .causeKnown = true,
                                    .causeText = "The directory name is invalid."};
  const struct {
    const char* what;
    const Case& row;
    const char* err;
    bool passes;
  } runs[] = {
      {"two paths, its own, the row's cause", both,
       "2027/01/02 10:00:00 mkdir cctv: The directory name is invalid.\n", true},
      {"two paths, its own, another cause", both,
       "2027/01/02 10:00:00 mkdir cctv: Access is denied.\n", true},
      {"two paths, the second, another cause", both,
       "2027/01/02 10:00:00 mkdir cctv/abc: Access is denied.\n", true},
      {"two paths, neither", both, "2027/01/02 10:00:00 mkdir real: Access is denied.\n", false},
      {"two paths, two lines", both, "2027/01/02 10:00:00 mkdir cctv: Access is denied.\nagain\n",
       false},
      {"one path, the row's cause", one,
       "2027/01/02 10:00:00 mkdir cctv: The directory name is invalid.\n", true},
      {"one path, another cause", one, "2027/01/02 10:00:00 mkdir cctv: Access is denied.\n",
       false},
      {"one path, a head outside the run", one,
       "2027/01/02 00:00:00 mkdir cctv: The directory name is invalid.\n", false},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    blackbox::Result result;
    result.status = 1;
    result.out = "";
    result.err = run.err;
    blackbox::Findings findings;
    blackbox::Check(run.row, result, system, findings);
    EXPECT_EQ(findings.Empty(), run.passes) << findings.Text();
  }
}

}  // namespace
