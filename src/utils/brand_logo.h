#pragma once

#include <QIcon>
#include <QImage>

// The program's logo, drawn from its vector source in the resources at the
// size asked for (":/assets/logo.svg"; ":/assets/logo.png" is the same
// picture at 512 px for code that loads a bitmap).
namespace BrandLogo {

inline constexpr auto kSvgPath = ":/assets/logo.svg";

// A square image of `pixelSize` device pixels.
QImage image(int pixelSize);
// The window icon, with the sizes desktops ask for.
QIcon icon();

} // namespace BrandLogo
