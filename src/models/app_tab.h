#pragma once

// The main tabs, in their order on screen. AppTabIndexNotifier holds the
// selected one; code below the state holders names a tab by these.
namespace AppTab {

inline constexpr int kHome = 0;
inline constexpr int kLibrary = 1;
inline constexpr int kNotes = 2;
inline constexpr int kSettings = 3;

} // namespace AppTab
