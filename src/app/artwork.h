// The window's pictures, painted at run time: the banner behind the title and the glyphs
// of the two buttons.
#pragma once

#include <QPixmap>

namespace morva {

// The banner: a deep blue band with a stylised globe and a stream of files flying to it.
QPixmap BannerPixmap(int AWidth, int AHeight);
// A green arrow rising from a tray (send).
QPixmap UploadGlyph();
// A red disc with a white cross (stop).
QPixmap AbortGlyph();

}  // namespace morva
