#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "system.h"

namespace fake {

inline constexpr std::uint32_t kNotDirectory = 20;
inline constexpr std::uint32_t kExists = 17;

// What another process does to a path just as we try to make it: our mkdir
// then fails with kExists, and the path is left as it says.
struct Interference {
  bool leavesDirectory = false;
  bool leavesFile = false;
};

extern std::set<std::string, std::less<>> directories;
extern std::set<std::string, std::less<>> files;
extern std::map<std::string, Interference, std::less<>> interference;
// What our own mkdir calls made, in the order they made it.
extern std::vector<std::string> made;

void Reset();

}  // namespace fake
