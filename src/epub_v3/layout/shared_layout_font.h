#pragma once

#include <QString>

// Qt keeps a font engine per thread, and each engine maps its font file
// anew: what CJK text touches of a CJK font (several MiB) is then held once
// per layout thread. SharedLayoutFont maps the font file that CJK text is set
// in once, read-only, and registers that mapping as application font data,
// so that the engines of every thread read the same pages.
namespace SharedLayoutFont {

// Does the work once per process, on a worker thread (it takes tens of
// milliseconds); needs a GUI application and does nothing without one. The
// application waits for it when it goes away.
void shareWideScriptFont();

// True once the CJK font is shared. Until then, or where no such font is
// found, CJK text is laid out on a few threads only.
bool wideScriptFontShared();
// The font file that is shared; empty until it is.
QString sharedFontFile();

} // namespace SharedLayoutFont
