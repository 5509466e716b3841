#pragma once

// Allowed screen orientations. A desktop window turns with its screen on its
// own, so allowing all four has nothing to do here; the call stays so that
// start-up reads the same on every platform.
namespace ScreenOrientation {
inline void allowAll() { }
} // namespace ScreenOrientation
