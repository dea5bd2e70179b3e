#pragma once

// Workspace colours: the workspace at position i of all workspaces in ascending sort order
// (counted from 0) takes entry i mod 8 of the palette. The name at the same position is the
// browser tab group's colour.

#include <QtGlobal>

#include <array>
#include <string_view>

namespace tavlin::workspace_colors
{

inline constexpr std::size_t kCount = 8;

// ARGB values.
inline constexpr std::array<quint32, kCount> kPalette{
    0xFF4285F4, 0xFF34A853, 0xFFFBBC04, 0xFFEA4335, 0xFF9C27B0, 0xFFFF6D00, 0xFF00ACC1, 0xFFE91E63,
};

inline constexpr std::array<std::string_view, kCount> kNames{
    "blue", "green", "yellow", "red", "purple", "orange", "cyan", "pink",
};

constexpr std::size_t indexAt(std::size_t position)
{
    return position % kCount;
}
constexpr quint32 colorAt(std::size_t position)
{
    return kPalette[indexAt(position)];
}
constexpr std::string_view nameAt(std::size_t position)
{
    return kNames[indexAt(position)];
}

} // namespace tavlin::workspace_colors
