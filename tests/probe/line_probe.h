#pragma once

#include <string_view>

// Accented Latin, Cyrillic and CJK: text that no single console code page
// holds.
inline constexpr std::string_view kLineInScripts = "Accès refusé · Доступ запрещён · 拒绝访问";
