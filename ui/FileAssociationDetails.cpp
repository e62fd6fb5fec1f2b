#include "ui/FileAssociationDetails.h"

#include <QApplication>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>

namespace {
constexpr int32_t DirectoryAttribute = 16;

QString UpperAsciiLetters(QString text)
{
    for (QChar &c : text)
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - (u'a' - u'A'));
    return text;
}

QMimeType MimeTypeOf(const QString &Ext, int32_t FolderFlags)
{
    const QMimeDatabase db;
    if (FolderFlags == DirectoryAttribute)
        return db.mimeTypeForName(QStringLiteral("inode/directory"));
    // The name only carries the extension: no file is read. Keys are in capitals,
    // and the MIME database has case-sensitive patterns for some of them ("*.C" is
    // C++): the extension is asked about in small letters, as names mostly have it.
    return db.mimeTypeForFile(QStringLiteral("x") + Ext.toLower(), QMimeDatabase::MatchExtension);
}

// The theme's icon for the type; without a theme (an offscreen run, a bare
// desktop) the style's file or folder picture stands in.
QIcon IconOf(const QMimeType &type, int32_t FolderFlags)
{
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull() && QApplication::style())
        icon = QApplication::style()->standardIcon(FolderFlags == DirectoryAttribute ? QStyle::SP_DirIcon
                                                                                   : QStyle::SP_FileIcon);
    return icon;
}

// Draws the icon on a transparent square of exactly `side` pixels, whatever sizes
// the icon itself offers.
QPixmap SquarePixmap(const QIcon &icon, int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    icon.paint(&painter, QRect(0, 0, side, side));
    return pixmap;
}
} // namespace

QString FileNameExtension(const QString &FileName)
{
    const qsizetype dot = FileName.lastIndexOf(u'.');
    if (dot < 0)
        return QString();
    const QStringView tail = QStringView(FileName).mid(dot);
    if (tail.contains(u'\\') || tail.contains(u':'))
        return QString();
    return tail.toString();
}

TFileTypeInfo DesktopFileTypeInfo(const QString &Ext, int32_t FolderFlags)
{
    const QMimeType type = MimeTypeOf(Ext, FolderFlags);
    const QIcon icon = IconOf(type, FolderFlags);
    return {type.comment(), SquarePixmap(icon, TFileAssociationDetails::LargeIconSize),
            SquarePixmap(icon, TFileAssociationDetails::SmallIconSize)};
}

TFileAssociationDetails::TFileAssociationDetails() : Fetch(DesktopFileTypeInfo) {}

int32_t TFileAssociationDetails::AddExtension(const QString &Extension, int32_t FolderFlags)
{
    const QString key = FolderFlags == DirectoryAttribute ? QString::fromLatin1(FolderKey) : UpperAsciiLetters(Extension);
    for (qsizetype i = 0; i < FExtensions.size(); ++i)
        if (FExtensions[i].compare(key, Qt::CaseInsensitive) == 0)
            return int32_t(i);
    return GetFileIconsAndDescriptions(key, FolderFlags);
}

int32_t TFileAssociationDetails::AddFile(const QString &FileName, int32_t FolderFlags)
{
    return AddExtension(FileNameExtension(FileName), FolderFlags);
}

// The key is appended here with its answer, only once the answer is complete:
// a fetch that throws leaves all four collections as they were.
int32_t TFileAssociationDetails::GetFileIconsAndDescriptions(const QString &Ext, int32_t FolderFlags)
{
    const TFileTypeInfo info = Fetch(Ext, FolderFlags);
    FExtensions.append(Ext);
    FDescriptions.append(info.TypeName.left(MaxTypeNameLength));
    FIconImages.append(info.LargeIcon);
    FDetailImage.append(info.SmallIcon);
    return int32_t(FDetailImage.size() - 1);
}

// Emptying the keys alone would hand out indices that name other keys' icons and
// type names, so the four collections are emptied together.
void TFileAssociationDetails::Clear()
{
    Clearicon();
}

void TFileAssociationDetails::Clearicon()
{
    FExtensions.clear();
    FIconImages.clear();
    FDetailImage.clear();
    FDescriptions.clear();
}
