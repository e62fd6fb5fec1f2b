// TFileAssociationDetails: type names and icons of device entries, asked of the
// desktop once per distinct extension (and once for all folders together) and kept
// for the life of the object.
#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

// The desktop's answer for one key.
struct TFileTypeInfo {
    QString TypeName;
    QPixmap LargeIcon;
    QPixmap SmallIcon;
};

class TFileAssociationDetails {
public:
    // Asks the desktop about a key; FolderFlags is 16 for folders, 128 for files.
    // Throws when the desktop cannot answer; replaceable in tests.
    using TFetchFunc = std::function<TFileTypeInfo(const QString &Ext, int32_t FolderFlags)>;

    static constexpr int LargeIconSize = 32;
    static constexpr int SmallIconSize = 16;
    static constexpr int MaxTypeNameLength = 80;
    static constexpr const char *FolderKey = ".EQWRE3TE";

    TFileAssociationDetails();

    int32_t AddExtension(const QString &Extension, int32_t FolderFlags);
    int32_t AddFile(const QString &FileName, int32_t FolderFlags);
    int32_t GetFileIconsAndDescriptions(const QString &Ext, int32_t FolderFlags);
    void Clear();
    void Clearicon();

    const QStringList &Descriptions() const { return FDescriptions; }
    const QList<QPixmap> &DetailImages() const { return FDetailImage; }
    const QStringList &Extensions() const { return FExtensions; }
    const QList<QPixmap> &IconImages() const { return FIconImages; }

    TFetchFunc Fetch; // DesktopFileTypeInfo unless a test replaces it

private:
    QStringList FDescriptions;
    QList<QPixmap> FDetailImage;
    QStringList FExtensions;
    QList<QPixmap> FIconImages;
};

// The extension of a name: from its last "." to the end, or "" when there is none
// or a backslash or colon follows the last dot.
QString FileNameExtension(const QString &FileName);

// The desktop's type name and icons for an extension (or for folders).
TFileTypeInfo DesktopFileTypeInfo(const QString &Ext, int32_t FolderFlags);
