// Device information and the helpers that write small files to the device.
#pragma once

#include "device/DevTypes.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <stdexcept>

// A text that is not an integer: "'<text>' is not a valid integer value".
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const QString &text);
    QString message() const { return QString::fromUtf8(what()); }
};

// The class library's text-to-integer rules: leading spaces, one sign, a "$",
// "x" or "0x" prefix for hexadecimal, and nothing after the digits.
int64_t StrToInt64(const QString &text);

// Reads FSFreeBytes, FSTotalBytes, Model, UniqueDeviceID and st_size into mode; other keys and
// missing keys leave it as it is. A later duplicate key wins. A value that does
// not convert throws EConvertError; fields set before it keep their new values.
void ParseDevInfo(const TDevFileInfoList &list, TDevByteMode &mode);

// Writes a buffer as a device file; the answer of the library, 0 = written.
int32_t PutBufToDevice(const void *data, int32_t length, const QString &devicePath);
// Writes the lines, each followed by CR LF, in the narrow charset.
bool SaveListToDevice(const QStringList &lines, const QString &devicePath);

// Lines of a text file: a UTF-8 or UTF-16 byte-order mark selects that
// encoding, otherwise the narrow charset; lines end at CR LF, CR or LF, and a
// final line end adds no empty line. Empty (and false) when it cannot be read.
QStringList ReadTextLines(const QString &fileName, bool *ok = nullptr);

inline constexpr const char *ReadmeFileName = "readme.txt";
inline constexpr const char *DeviceReadmeName = "DoubleClickMe.txt";
// Writes the given readme into the storage folder (RootDir) as DoubleClickMe.txt.
// A readme that cannot be read writes nothing; a failed write is ignored.
void UploadReadmeFrom(const QString &readmePath);
// The same with readme.txt of the program's folder.
void UploadReadme();
