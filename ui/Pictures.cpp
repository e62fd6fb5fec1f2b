/*
 * Chooses an icon theme that has file-type pictures and supplies the window's action pictures.
 * UseInstalledIconTheme keeps the current theme when it has the plain-text picture. Otherwise it
 * widens Qt's search paths, tries the installed themes in turn, and restores the named theme when
 * none fits. ActionPicture asks the theme for an action's picture, with a style picture as
 * fallback, and PictureOnCanvas centres an icon on a transparent canvas.
 */
#include "ui/Pictures.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>
#include <QStyle>

namespace {

// Every full freedesktop theme has the plain-text picture; hicolor, the themes'
// common base, and cursor themes have not.
bool ThemeShowsFileTypes()
{
    return QIcon::hasThemeIcon(QStringLiteral("text-x-generic"));
}

// Where icon themes are installed: ~/.icons, then "icons" in each of the XDG
// data folders.
QStringList IconThemeFolders()
{
    QStringList folders{QDir::homePath() + QStringLiteral("/.icons")};
    for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        folders << data + QStringLiteral("/icons");
    return folders;
}

// Folders are read in order, and a name counts only the first time it appears and only where its
// folder holds an index.theme. Within one folder the names come sorted. Adwaita, when found, is
// moved to the front so that it is tried first.
QStringList InstalledThemes(const QStringList &folders)
{
    QStringList themes;
    for (const QString &folder : folders)
        for (const QString &name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            if (!themes.contains(name) && QFileInfo::exists(folder + u'/' + name + QStringLiteral("/index.theme")))
                themes << name;
    const QString preferred = QStringLiteral("Adwaita");
    if (themes.removeAll(preferred) > 0)
        themes.prepend(preferred);
    return themes;
}

// Missing folders are appended after Qt's own paths, so the order of the existing paths is kept.
void AddSearchPaths(const QStringList &folders)
{
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString &folder : folders)
        if (!paths.contains(folder))
            paths << folder;
    QIcon::setThemeSearchPaths(paths);
}

struct TPictureSource {
    const char *themeName;
    QStyle::StandardPixmap fallback;
};

TPictureSource SourceOf(TPicture picture)
{
    switch (picture) {
    case TPicture::CopyToDevice:
        return {"document-send", QStyle::SP_ArrowUp};
    case TPicture::CopyToPc:
        return {"document-save", QStyle::SP_DialogSaveButton};
    case TPicture::NewFolder:
        return {"folder-new", QStyle::SP_FileDialogNewFolder};
    case TPicture::Delete:
        return {"edit-delete", QStyle::SP_TrashIcon};
    case TPicture::Stop:
        return {"process-stop", QStyle::SP_BrowserStop};
    case TPicture::Website:
        return {"web-browser", QStyle::SP_DriveNetIcon};
    case TPicture::Search:
        return {"system-search", QStyle::SP_FileDialogContentsView};
    case TPicture::ParentFolder:
        return {"go-up", QStyle::SP_FileDialogToParent};
    case TPicture::ReportView:
        return {"view-list-details", QStyle::SP_FileDialogDetailedView};
    case TPicture::IconView:
        return {"view-list-icons", QStyle::SP_FileDialogListView};
    }
    return {"", QStyle::SP_FileIcon};
}

} // namespace

QString UseInstalledIconTheme()
{
    if (ThemeShowsFileTypes())
        return QIcon::themeName();
    // The name is kept so that it can be restored when no installed theme has file-type pictures.
    const QString named = QIcon::themeName();
    const QStringList folders = IconThemeFolders();
    // The paths are widened before any candidate is set; otherwise a theme that lies only in
    // ~/.icons could not be loaded.
    AddSearchPaths(folders);
    for (const QString &theme : InstalledThemes(folders)) {
        QIcon::setThemeName(theme);
        if (ThemeShowsFileTypes())
            return theme;
    }
    QIcon::setThemeName(named);
    return QString();
}

QIcon ActionPicture(TPicture picture)
{
    const TPictureSource source = SourceOf(picture);
    return QIcon::fromTheme(QString::fromLatin1(source.themeName), QApplication::style()->standardIcon(source.fallback));
}

QIcon PictureOnCanvas(const QIcon &icon, int side, const QSize &canvas)
{
    const qreal dpr = qApp->devicePixelRatio();
    QPixmap target(canvas * dpr);
    target.setDevicePixelRatio(dpr);
    target.fill(Qt::transparent);
    QPixmap picture = icon.pixmap(QSize(side, side), dpr);
    if (!picture.isNull()) {
        // Example: side 48 on a 90×67 canvas at ratio 2 gives a 180×134 target. A theme holding
        // only 32 pixels yields 64 device pixels, which are scaled to 96; with the ratio set that
        // is 48 logical pixels, drawn at (21, 9.5).
        const QSize wanted = QSize(side, side) * dpr;
        if (picture.size() != wanted)
            picture = picture.scaled(wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        picture.setDevicePixelRatio(dpr);
        const QSizeF drawn = picture.deviceIndependentSize();
        QPainter painter(&target);
        painter.drawPixmap(QPointF((canvas.width() - drawn.width()) / 2, (canvas.height() - drawn.height()) / 2),
                           picture);
    }
    return QIcon(target);
}
