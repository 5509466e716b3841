#pragma once

#include <QString>

// What the program knows about itself and the machine it runs on: the
// version and build number the build was made with, the computer's vendor
// and model from the firmware tables, and the operating system's release.
namespace HostInfo {

// The project version of the build ("0.1.0").
QString appVersion();
// The build number given to CMake (BRINDOVA_BUILD_NUMBER).
QString buildNumber();
// "0.1.0+1".
QString versionLine();
// "Linux".
QString platformName();
// The DMI vendor and product name joined by a space ("LENOVO 20XW"); the
// text "unknown" when the firmware tables cannot be read.
QString machineModel();
// The distribution's name and release as QSysInfo reports it.
QString osRelease();

} // namespace HostInfo
