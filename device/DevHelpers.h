// Stateless helpers on entry names, path texts, search keys and byte counts.
//
// Path texts are of two kinds: device paths start with '\' and use '\' as the
// separator; every other path is a PC (Linux) path with '/'. Helpers that look
// for "the" separator take the one of the path's own kind.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

// A malformed search mask: "'<mask>' is an invalid mask at (<1-based position>)".
class EMaskError : public std::runtime_error {
public:
    EMaskError(const QString &mask, int position);
    QString message() const { return QString::fromUtf8(what()); }
};

// The separator of a path's kind: '\' for a device path, '/' for a PC path.
QChar PathSeparatorOf(const QString &path);
// A path that ends with the separator of its kind names a folder.
bool IsFolderPath(const QString &path);

// True when the name holds none of * / : < > ? \ |. An empty name is valid.
bool IsValidFileName(const QString &name);
// Turns each of the characters that IsValidFileName refuses into '-'.
void ReplaceInvalidChars(QString &name);

// The path as the user sees it: RootDir at the start of a device path becomes a
// lone '\'. PC paths, and every path while RootDir is empty, stay as they are.
QString DeviceDisplayPath(const QString &path);

// "." and "..": a folder's own entry and its parent's, which stand for folders, not entries to act on.
bool IsDotName(const QString &name);
// A name the device library keeps for its transfers in progress: the phone never
// lists an entry of that name, and may remove it as a transfer's leftover.
bool IsTransferName(const QString &name);

// Whether an entry name answers a search key: the key (a-z folded to A-Z only)
// as a substring of the name, or else the whole name against the key as a
// wildcard mask (* ? and [sets]). A blank key matches nothing.
// Throws EMaskError for a malformed mask, but only when the substring test fails.
bool MatchKeyword(const QString &name, const QString &key);

// MatchKeyword with the key prepared once, for a search that tests many names.
class TKeywordMatcher {
public:
    explicit TKeywordMatcher(const QString &key);
    bool Matches(const QString &name) const;
    // The same answer for a name given as its UTF-8 bytes; an ASCII name is tested
    // without being converted to text.
    bool MatchesUtf8(std::string_view name) const;
    const QString &Key() const { return key; }

private:
    struct TMask;
    QString key;
    bool blank;
    QString upperKey;
    QByteArray upperKeyUtf8;
    bool byteKeyExact = false;
    std::shared_ptr<const TMask> mask;
    std::shared_ptr<const EMaskError> maskError;
};

// True when at least one entry names a folder (ends with its kind's separator).
bool HasFolderItem(const QStringList &list);
// Number of characters of s equal to ch; 0 unless ch is exactly one character.
int32_t CountOf(const QString &s, const QString &ch);
// Sort comparison by path depth (number of separators): shallowest first.
int32_t CompareByDepth(const QStringList &list, int index1, int index2);
// ItemPath without as many leading characters as BasePath has, then without one
// leading separator of ItemPath's kind. BasePath is not checked to be a prefix.
QString RelativePath(const QString &basePath, const QString &itemPath);

// "0.00 KB" below 1 MiB, "0.00 MB" from 1 MiB on. Exact, halves away from zero,
// the default locale's decimal separator, no group separator.
QString FormatSize(int64_t bytes);
// Gigabytes with two decimals and no unit.
QString FormatSizeGB(int64_t bytes);

// The non-empty pieces between delimiters, then the rest (always added, also
// when empty). An empty delimiter gives S alone.
QStringList SplitByDelimiter(const QString &s, const QString &delimiter);
