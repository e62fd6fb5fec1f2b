// The window's pictures: one per action, from the desktop's icon theme, with the
// style's own picture where the theme has none.
#pragma once

#include <QIcon>
#include <QSize>
#include <QString>

// Makes sure that an icon theme with pictures of file types is in use. Where the
// platform names none (a bare X session, the offscreen platform) or names one
// without them (hicolor), the first installed freedesktop theme that has them is
// taken, Adwaita before the others. Returns the theme in use ("" when there is none).
QString UseInstalledIconTheme();

enum class TPicture {
    CopyToDevice,
    CopyToPc,
    NewFolder,
    Delete,
    Stop,
    Website,
    Search,
    ParentFolder,
    ReportView,
    IconView,
};

QIcon ActionPicture(TPicture picture);

// The icon drawn at `side` pixels square, scaled where the theme offers no such
// size, centred on a transparent canvas of `canvas`: pictures of one row then have
// one size, whatever sizes their themes hold.
QIcon PictureOnCanvas(const QIcon &icon, int side, const QSize &canvas);
