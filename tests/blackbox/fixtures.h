// What the runner asks of the system it runs on besides its processes: what
// it is, what it lacks, its own texts, scratch folders, the layouts that its
// users make, and how the tree looks afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cases.h"

namespace blackbox {

// The system, for the report's first line: its name, version and build.
std::string SystemName();
// The build of the Windows that runs the runner, or none where it is no
// Windows.
std::optional<unsigned> WindowsBuild();
// The build that the system's own command says it is (Windows' ver), or
// none where it has no such command or it says none: what WindowsBuild must
// agree with.
std::optional<unsigned> ReportedWindowsBuild();
// The version that program carries, where the system keeps one, or empty.
std::string ProgramVersion(const fs::path& program);
// Where the runner's own executable lies, for the programs shipped beside it.
fs::path RunnerDirectory();
// What a program is called on this system.
std::string ProgramName(std::string_view stem);
// Why path is no program this system can start.
WhyNot NotAProgram(const fs::path& path);
// Whether the runner's standard output is a terminal or console, which can
// show a progress line.
bool OnTerminal();

// Why the system lacks what a sink or a need asks for, found out by trying
// it now. The runner asks once for each.
WhyNot Lacks(Sink sink);
WhyNot Lacks(Need need);

// The system's text for cause, as the program must give it.
std::string CauseText(Cause cause);
// "YYYY/MM/DD HH:MM:SS " for now and shift seconds, in the time zone that
// the program's runs see.
std::string LocalHead(int shift);

// A new, empty scratch folder, and its removal with all it holds, whatever
// rights and attributes a case left on it. The removal returns why not all
// of it went, naming what is left.
fs::path MakeScratch();
WhyNot RemoveScratch(const fs::path& root);

// Layouts. Each returns why it could not make it.
// Gives the file at path the read-only and hidden attributes, or what the
// system has of them.
WhyNot MakeReadOnlyHidden(const fs::path& path);
// A link to a directory as this system's users make one (a symbolic link or
// a junction), and one to a file.
WhyNot MakeDirectoryLink(const fs::path& link, const fs::path& target);
WhyNot MakeFileLink(const fs::path& link, const fs::path& target);
WhyNot MakeFifo(const fs::path& path);
// Makes dir refuse new entries to the user that runs.
WhyNot DenyNewEntries(const fs::path& dir);
// Makes dir refuse that user everything: listing, searching, new entries.
WhyNot DenyEverything(const fs::path& dir);

// Every entry under work, sorted: "d path", "f path", "p path" for anything
// else, or "l path" for a link, which is not followed. A folder that cannot
// be listed shows as itself, without its entries.
std::vector<std::string> Tree(const fs::path& work);

// The permission bits of path in octal ("0755"), or empty where the system
// keeps none.
std::string Mode(const fs::path& path);

// What changes when path is made anew or written to: its identity and times.
std::string Identity(const fs::path& path);

// What the program's own layer sees of path, each look it takes, and what
// it decides path names: for a report that a user sends.
std::string LayerSees(const fs::path& path);

}  // namespace blackbox
