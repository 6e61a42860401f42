// What the Windows runner's probes of what the system lacks offer beyond
// fixtures.h: those whose looks go through a seam, as the layer's Inspect
// does, so that a unit test can give them what only a real Windows answers.
#pragma once

#include "cases.h"
#include "platform_win32.h"

namespace blackbox {

// Why work cannot hold a link to a directory that the system shows as a
// link, and that the program's layer follows as the rows follow it, looked
// at through looks: the system's own calls in a run
// (platform::kSystemLooks).
WhyNot DirectoryLinkLacking(const fs::path& work, const platform::Looks& looks);

}  // namespace blackbox
