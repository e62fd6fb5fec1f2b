/*
 * Fills TDevByteMode from a device info block, parses integers in the forms StrToInt64 accepts,
 * and sends text files from the PC to the device. ParseDevInfo reads each key and value pair,
 * trims the key, and converts the values of five keys only. A malformed number throws
 * EConvertError out of ParseDevInfo, and fields set before it keep their new values. ReadTextLines
 * decodes a file by its byte order mark and splits it into lines. UploadReadmeFrom sends those
 * lines, each ended by CR LF, through SaveListToDevice.
 */
#include "device/DevInfo.h"

#include "device/DeviceLib.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// One key or value of the info list: up to its zero byte, at most the field's
// 256 bytes, so a field that fills all of them never runs into the next one.
QString infoText(const char (&field)[KESTRIX_INFO_TEXT])
{
    const size_t len = strnlen(field, sizeof field);
    return QString::fromUtf8(field, qsizetype(len));
}

QString trimControls(const QString &s)
{
    // Units at or below 0x20 are removed from both ends; a text made only of them becomes empty.
    qsizetype from = 0, to = s.size();
    while (from < to && s.at(from).unicode() <= 0x20)
        ++from;
    while (to > from && s.at(to - 1).unicode() <= 0x20)
        --to;
    return s.mid(from, to - from);
}

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Lines end at CR LF, CR or LF; a final line end adds no empty line.
QStringList splitLines(const QString &text)
{
    // Example: "a\r\n\nb\n" gives "a", "" and "b"; the CR LF pair ends one line, and the lone LF
    // after it ends an empty one.
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines << text.mid(start, i - start);
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}

QString decodeWithBom(const QByteArray &bytes)
{
    auto startsWith = [&bytes](std::initializer_list<unsigned char> bom) {
        return bytes.size() >= qsizetype(bom.size())
            && std::equal(bom.begin(), bom.end(), reinterpret_cast<const unsigned char *>(bytes.constData()));
    };
    // A file with no byte order mark is read as UTF-8.
    QStringConverter::Encoding encoding = QStringConverter::Utf8; // the narrow charset
    qsizetype skip = 0;
    if (startsWith({0xEF, 0xBB, 0xBF})) {
        skip = 3;
    } else if (startsWith({0xFF, 0xFE})) {
        encoding = QStringConverter::Utf16LE;
        skip = 2;
    } else if (startsWith({0xFE, 0xFF})) {
        encoding = QStringConverter::Utf16BE;
        skip = 2;
    }
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    // sliced drops the mark, so it never reaches the first line.
    return decoder.decode(QByteArrayView(bytes).sliced(skip));
}

} // namespace

EConvertError::EConvertError(const QString &text)
    : std::runtime_error(QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString())
{
}

int64_t StrToInt64(const QString &text)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    // Only leading spaces are skipped; any character after the digits, a trailing space included,
    // throws.
    while (i < n && text.at(i) == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text.at(i) == u'-' || text.at(i) == u'+')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    int base = 10;
    if (i < n && text.at(i) == u'$') {
        base = 16;
        ++i;
    } else if (i < n && (text.at(i) == u'x' || text.at(i) == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text.at(i) == u'0' && (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
        base = 16;
        i += 2;
    }
    // A text with no digits after its sign or prefix, such as "-" or "0x", throws.
    if (i >= n)
        throw EConvertError(text);
    // A negative value may reach 2^63, so INT64_MIN parses; a positive value stops at INT64_MAX.
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t value = 0;
    for (; i < n; ++i) {
        const int digit = hexDigit(text.at(i).unicode());
        if (digit < 0 || digit >= base)
            throw EConvertError(text);
        // Overflow is checked before the multiplication: in base 10 the value 922337203685477580
        // followed by digit 8 exceeds (limit - 8) / 10 and throws.
        if (value > (limit - uint64_t(digit)) / uint64_t(base))
            throw EConvertError(text);
        value = value * uint64_t(base) + uint64_t(digit);
    }
    // Negating in unsigned arithmetic turns a magnitude of 2^63 into INT64_MIN without signed
    // overflow.
    return negative ? int64_t(0 - value) : int64_t(value);
}

void ParseDevInfo(const TDevFileInfoList &list, TDevByteMode &mode)
{
    // The library fills the block without our clearing it first: never trust Count.
    const int count = std::clamp(list.Count, 0, KESTRIX_INFO_ENTRIES);
    for (int i = 0; i < count; ++i) {
        const QString key = trimControls(infoText(list.Info[i][0]));
        if (key == u"FSFreeBytes")
            mode.FreeBytes = StrToInt64(infoText(list.Info[i][1]));
        else if (key == u"FSTotalBytes")
            mode.TotalBytes = StrToInt64(infoText(list.Info[i][1]));
        else if (key == u"Model")
            mode.ModeStr = infoText(list.Info[i][1]);
        else if (key == u"UniqueDeviceID")
            mode.DeviceId = infoText(list.Info[i][1]);
        else if (key == u"st_size")
            mode.FSize = StrToInt64(infoText(list.Info[i][1]));
    }
}

int32_t PutBufToDevice(const void *data, int32_t length, const QString &devicePath)
{
    return LibPutBuf(devicePath, data, length);
}

bool SaveListToDevice(const QStringList &lines, const QString &devicePath)
{
    QByteArray buffer;
    for (const QString &line : lines) {
        buffer += ToAnsi(line);
        buffer += "\r\n";
    }
    // A buffer too large for an int32 length is refused before anything is sent.
    if (buffer.size() > std::numeric_limits<int32_t>::max())
        return false;
    return PutBufToDevice(buffer.constData(), int32_t(buffer.size()), devicePath) == 0;
}

QStringList ReadTextLines(const QString &fileName, bool *ok)
{
    QFile file(fileName);
    const bool opened = file.open(QIODevice::ReadOnly);
    QByteArray bytes;
    if (opened)
        bytes = file.readAll();
    // An open failure or a read error sets ok to false and gives an empty list, so an empty file
    // and a missing file can be told apart only by ok.
    const bool readFine = opened && file.error() == QFileDevice::NoError;
    if (ok)
        *ok = readFine;
    return readFine ? splitLines(decodeWithBom(bytes)) : QStringList();
}

void UploadReadmeFrom(const QString &readmePath)
{
    bool ok = false;
    const QStringList lines = ReadTextLines(readmePath, &ok);
    // A readme that cannot be read is skipped, and nothing is sent.
    if (!ok)
        return;
    SaveListToDevice(lines, RootDir + QLatin1String(DeviceReadmeName));
}

void UploadReadme()
{
    // The readme is looked for next to the executable.
    UploadReadmeFrom(QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(ReadmeFileName)));
}
