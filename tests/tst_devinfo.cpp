/*
 * Tests the device-information helpers against the device library, loaded once with its device
 * folder pointed at a temporary "phone" directory. The helpers covered are integer parsing,
 * reading key/value info lists into a TDevByteMode, raw buffer writes, saving a text list and the
 * readme upload. init resets RootDir to "\S\" before every test, so device paths such as
 * "\S\bin.dat" land in phone/S. Local helpers build info lists in the library's fixed layout and
 * record calls routed through the put-buffer entry.
 */
#include "device/DevInfo.h"
#include "device/DeviceLib.h"
#include "support/EntryTableGuard.h"
#include "support/TestLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <limits>
#include <memory>

Q_DECLARE_METATYPE(QByteArrayList)

namespace {

// Key/value pairs in the library's layout. A text of 256 bytes fills its field
// without a zero byte. count < 0: as many entries as there are pairs.
std::unique_ptr<TDevFileInfoList> infoList(const QByteArrayList &pairs, int count = -1)
{
    // The list is zeroed first, so a text shorter than 256 bytes ends with a zero byte and entries
    // without a pair stay empty.
    auto list = std::make_unique<TDevFileInfoList>();
    std::memset(list.get(), 0, sizeof(TDevFileInfoList));
    // The bound i + 1 < size skips a last key that has no value.
    for (int i = 0; i + 1 < pairs.size(); i += 2) {
        for (int part = 0; part < 2; ++part) {
            const QByteArray &text = pairs.at(i + part);
            // At most 256 bytes are copied and no terminator is written. A 256-byte text therefore
            // fills its field with no zero byte, and the zeroed memory ends shorter texts.
            std::memcpy(list->Info[i / 2][part], text.constData(), size_t(qMin<qsizetype>(text.size(), 256)));
        }
    }
    // Ten texts give Count 5. A count passed in is stored as given, even when negative or larger
    // than the table.
    list->Count = count < 0 ? int32_t(pairs.size() / 2) : count;
    return list;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // The && skips the write when open fails, and a short write also counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A third item records the zero argument as decimal text.
QByteArrayList recordedPutBuf; // path, data
int32_t recordingPutBuf(const char *path, const void *data, int32_t zero, int32_t count)
{
    // Exactly count bytes are copied from data, so embedded zero bytes are kept.
    recordedPutBuf = {QByteArray(path), QByteArray(static_cast<const char *>(data), count), QByteArray::number(zero)};
    // A nonzero result, which SaveListToDevice must report as failure.
    return 5; // a failed write
}

} // namespace

class TestDevInfo : public QObject {
    Q_OBJECT

    QTemporaryDir base;
    // The phone folder inside base; onPhone joins a relative path to it with a slash.
    QString phone;

    QString onPhone(const QString &relative) const { return phone + QLatin1Char('/') + relative; }

private slots:
    void initTestCase()
    {
        QVERIFY(base.isValid());
        phone = base.filePath(QStringLiteral("phone"));
        QVERIFY(QDir().mkpath(phone + QStringLiteral("/S")));
        // The variable is set before InitDeviceLibrary runs, so it is in place when the library is
        // loaded.
        qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
        // This stops with a clear message when the library file is absent, instead of a bare init
        // failure.
        QVERIFY2(QFile::exists(DefaultDeviceLibraryPath()), "libkestrix.so is not next to the test");
        QVERIFY(InitDeviceLibrary(nullptr, nullptr));
    }

    // uploadsTheProgramsReadme switches RootDir to "\T\", so each test starts again from "\S\".
    void init() { RootDir = QStringLiteral("\\S\\"); }

    // Accepted forms are leading blanks, one sign, and a "$", "0X" or "x" hex prefix. Anything
    // after the digits, a missing digit and values outside the signed 64-bit range are rejected.
    void strToInt64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("value");
        QTest::newRow("leading blanks") << "  123" << true << Q_INT64_C(123);
        QTest::newRow("plus") << "+5" << true << Q_INT64_C(5);
        QTest::newRow("leading zeros") << "007" << true << Q_INT64_C(7);
        QTest::newRow("dollar hex") << "$1F" << true << Q_INT64_C(31);
        QTest::newRow("0X hex") << "0X1F" << true << Q_INT64_C(31);
        QTest::newRow("x hex") << "x1f" << true << Q_INT64_C(31);
        QTest::newRow("negative hex") << "-$10" << true << Q_INT64_C(-16);
        // Both ends of the qint64 range must parse exactly.
        QTest::newRow("largest") << "9223372036854775807" << true << std::numeric_limits<qint64>::max();
        QTest::newRow("smallest") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min();
        QTest::newRow("trailing blank") << "123 " << false << Q_INT64_C(0);
        QTest::newRow("text after digits") << "12a" << false << Q_INT64_C(0);
        QTest::newRow("blank inside") << "1 2" << false << Q_INT64_C(0);
        QTest::newRow("empty") << "" << false << Q_INT64_C(0);
        QTest::newRow("sign only") << "-" << false << Q_INT64_C(0);
        QTest::newRow("two signs") << "--1" << false << Q_INT64_C(0);
        QTest::newRow("prefix only") << "0x" << false << Q_INT64_C(0);
        QTest::newRow("dollar only") << "$" << false << Q_INT64_C(0);
        // Without a prefix the text is decimal, so "F" is rejected.
        QTest::newRow("hex digit in decimal") << "1F" << false << Q_INT64_C(0);
        // One past the largest value is rejected rather than wrapped.
        QTest::newRow("overflow") << "9223372036854775808" << false << Q_INT64_C(0);
    }
    void strToInt64()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, value);
        // A return means the row must expect success. An EConvertError means it must expect
        // failure.
        try {
            const qint64 result = StrToInt64(text);
            QVERIFY2(ok, "expected a conversion error");
            QCOMPARE(result, value);
        } catch (const EConvertError &e) {
            QVERIFY2(!ok, qPrintable(e.message()));
            // For example, "12a" gives "'12a' is not a valid integer value".
            QCOMPARE(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
        }
    }

    void parseDevInfo_data()
    {
        QTest::addColumn<QByteArrayList>("pairs");
        QTest::addColumn<int>("count");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("free");
        QTest::addColumn<QString>("model");
        QTest::addColumn<qint64>("fsize");
        QTest::addColumn<QString>("error");

        // The record starts as total -1, free -2, model "old", size -3.
        QTest::newRow("count 0") << QByteArrayList{"FSFreeBytes", "5"} << 0 << Q_INT64_C(-1) << Q_INT64_C(-2) << "old"
                                 << Q_INT64_C(-3) << "";
        // The unknown key "Other" changes nothing, and all four known keys are applied.
        QTest::newRow("all keys") << QByteArrayList{"FSTotalBytes", "100", "FSFreeBytes", "40", "Model", "iPhone",
                                                    "st_size", "7", "Other", "x"}
                                  << -1 << Q_INT64_C(100) << Q_INT64_C(40) << "iPhone" << Q_INT64_C(7) << "";
        // Keys are trimmed of blanks, tabs and CR before comparing.
        QTest::newRow("keys trimmed") << QByteArrayList{" Model ", "X", "\tFSFreeBytes\r", "12"} << -1
                                      << Q_INT64_C(-1) << Q_INT64_C(12) << "X" << Q_INT64_C(-3) << "";
        // Keys compare with case, so "model" and "FSFREEBYTES" leave the record untouched.
        QTest::newRow("keys compared with case") << QByteArrayList{"model", "X", "FSFREEBYTES", "1"} << -1
                                                 << Q_INT64_C(-1) << Q_INT64_C(-2) << "old" << Q_INT64_C(-3) << "";
        QTest::newRow("value with leading blank") << QByteArrayList{"FSFreeBytes", " 123"} << -1 << Q_INT64_C(-1)
                                                  << Q_INT64_C(123) << "old" << Q_INT64_C(-3) << "";
        QTest::newRow("hex values") << QByteArrayList{"FSFreeBytes", "$1F", "FSTotalBytes", "0X1F"} << -1
                                    << Q_INT64_C(31) << Q_INT64_C(31) << "old" << Q_INT64_C(-3) << "";
        QTest::newRow("model keeps blanks") << QByteArrayList{"Model", "  X  "} << -1 << Q_INT64_C(-1)
                                            << Q_INT64_C(-2) << "  X  " << Q_INT64_C(-3) << "";
        // Entries are applied in order, so the second FSTotalBytes overwrites the first.
        QTest::newRow("later duplicate wins") << QByteArrayList{"FSTotalBytes", "1", "FSTotalBytes", "2"} << -1
                                              << Q_INT64_C(2) << Q_INT64_C(-2) << "old" << Q_INT64_C(-3) << "";
        // Parsing stops at the failing value "123 ". Total 5, set earlier, stays, and the later
        // st_size 9 is never applied.
        QTest::newRow("trailing blank fails, earlier fields kept")
            << QByteArrayList{"FSTotalBytes", "5", "FSFreeBytes", "123 ", "st_size", "9"} << -1 << Q_INT64_C(5)
            << Q_INT64_C(-2) << "old" << Q_INT64_C(-3) << "'123 ' is not a valid integer value";
        // "Model" plus 251 blanks is exactly 256 bytes with no zero byte, and it still matches
        // once trimmed.
        QTest::newRow("key fills its 256 bytes") << QByteArrayList{"Model" + QByteArray(251, ' '), "V"} << -1
                                                 << Q_INT64_C(-1) << Q_INT64_C(-2) << "V" << Q_INT64_C(-3) << "";
        // The value is read in full at 256 bytes, and the following entry is still parsed.
        QTest::newRow("value fills its 256 bytes")
            << QByteArrayList{"Model", QByteArray(256, 'M'), "FSFreeBytes", "1"} << -1 << Q_INT64_C(-1)
            << Q_INT64_C(1) << QString(256, QLatin1Char('M')) << Q_INT64_C(-3) << "";
        // Past the one filled entry, the clamped count reads only the zeroed entries, which match
        // no key.
        QTest::newRow("count above 256 is clamped") << QByteArrayList{"Model", "first"} << 100000 << Q_INT64_C(-1)
                                                    << Q_INT64_C(-2) << "first" << Q_INT64_C(-3) << "";
        // A negative count reads no entry, so every field keeps its start value.
        QTest::newRow("negative count reads nothing") << QByteArrayList{"Model", "first"} << -7 << Q_INT64_C(-1)
                                                      << Q_INT64_C(-2) << "old" << Q_INT64_C(-3) << "";
    }
    void parseDevInfo()
    {
        QFETCH(QByteArrayList, pairs);
        QFETCH(int, count);
        QFETCH(qint64, total);
        QFETCH(qint64, free);
        QFETCH(QString, model);
        QFETCH(qint64, fsize);
        QFETCH(QString, error);

        auto list = infoList(pairs);
        // -1 in a row means "use the pair count", so only other values override Count.
        if (count != -1)
            list->Count = count;
        TDevByteMode mode;
        mode.TotalBytes = -1;
        mode.FreeBytes = -2;
        mode.ModeStr = QStringLiteral("old");
        mode.FSize = -3;
        QString raised;
        // The message is caught rather than failing the test, so the fields can still be compared
        // after a throw.
        try {
            ParseDevInfo(*list, mode);
        } catch (const EConvertError &e) {
            raised = e.message();
        }
        QCOMPARE(raised, error);
        QCOMPARE(mode.TotalBytes, total);
        QCOMPARE(mode.FreeBytes, free);
        QCOMPARE(mode.ModeStr, model);
        QCOMPARE(mode.FSize, fsize);
    }

    void putBufWritesEveryByte()
    {
        // A zero byte, 0x01, 0xFF, CR and LF: any stop at a zero byte or any line-end change would
        // show in the comparison.
        const QByteArray data("\0\x01\xFF\r\n", 5);
        // 0 is the expected success result.
        QCOMPARE(PutBufToDevice(data.constData(), int32_t(data.size()), QStringLiteral("\\S\\bin.dat")), 0);
        QCOMPARE(readFile(onPhone(QStringLiteral("S/bin.dat"))), data);
    }

    void saveListReportsAFailedWrite()
    {
        // The guard is held for the whole test while the entry table is changed.
        const EntryTableGuard entries;
        DeviceEntries.iPutBuf = recordingPutBuf;
        // The list "x" is sent as "x\r\n" through recordingPutBuf, whose result 5 must make the
        // save fail.
        const bool written = SaveListToDevice({QStringLiteral("x")}, QStringLiteral("\\S\\a b.txt"));
        // With no put-buffer entry bound, the save must fail as well.
        DeviceEntries.iPutBuf = nullptr;
        const bool writtenUnbound = SaveListToDevice({QStringLiteral("x")}, QStringLiteral("\\S\\a b.txt"));

        QVERIFY(!written);
        QVERIFY(!writtenUnbound);
        // The path reaches the entry unchanged, blank included, and the third argument is 0.
        QCOMPARE(recordedPutBuf, (QByteArrayList{"\\S\\a b.txt", "x\r\n", "0"}));
    }

    // Line ends become CR LF and a final one is added when missing. A UTF-8 mark is dropped, and
    // UTF-16 with either mark is written as UTF-8.
    void uploadReadme_data()
    {
        QTest::addColumn<QByteArray>("readme");
        QTest::addColumn<QByteArray>("onDevice");
        // The expected bytes are "a\r\nb\r\n".
        QTest::newRow("no final line end") << QByteArray("a\nb") << QByteArray("\x61\x0D\x0A\x62\x0D\x0A");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("final line end adds no line") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb\r\n");
        // A lone CR and a lone LF each end one line.
        QTest::newRow("CR and LF alone") << QByteArray("a\rb\nc") << QByteArray("a\r\nb\r\nc\r\n");
        QTest::newRow("empty lines kept") << QByteArray("\n\na\n") << QByteArray("\r\n\r\na\r\n");
        QTest::newRow("UTF-8 mark dropped") << QByteArray("\xEF\xBB\xBF\xC3\xA9") << QByteArray("\xC3\xA9\r\n");
        // FF FE marks little-endian: é, LF, then a.
        QTest::newRow("UTF-16LE") << QByteArray("\xFF\xFE\xE9\x00\n\x00\x61\x00", 8)
                                  << QByteArray("\xC3\xA9\r\na\r\n");
        // Big-endian CR then LF counts as one line end, not two.
        QTest::newRow("UTF-16BE") << QByteArray("\xFE\xFF\x00\xE9\x00\r\x00\n", 8) << QByteArray("\xC3\xA9\r\n");
    }
    void uploadReadme()
    {
        QFETCH(QByteArray, readme);
        QFETCH(QByteArray, onDevice);
        QTemporaryDir program;
        const QString readmePath = program.filePath(QStringLiteral("readme.txt"));
        QVERIFY(writeFile(readmePath, readme));
        // Removing the earlier upload means the comparison sees only this call's output.
        QFile::remove(onPhone(QStringLiteral("S/DoubleClickMe.txt")));

        UploadReadmeFrom(readmePath);
        QCOMPARE(readFile(onPhone(QStringLiteral("S/DoubleClickMe.txt"))), onDevice);
    }

    void missingReadmeWritesNothing()
    {
        QFile::remove(onPhone(QStringLiteral("S/DoubleClickMe.txt")));
        // A readme path that does not exist must create no device file.
        UploadReadmeFrom(base.filePath(QStringLiteral("no-such-readme.txt")));
        QVERIFY(!QFile::exists(onPhone(QStringLiteral("S/DoubleClickMe.txt"))));
    }

    // The shipped readme, next to the program, reaches the storage folder with CR LF line ends.
    void uploadsTheProgramsReadme()
    {
        // A separate folder T keeps this upload apart from the S tests.
        QDir().mkpath(onPhone(QStringLiteral("T")));
        RootDir = QStringLiteral("\\T\\");
        const QByteArray shipped = readFile(QCoreApplication::applicationDirPath() + QStringLiteral("/readme.txt"));
        // The shipped file has LF ends only, so replacing each LF with CR LF gives the expected
        // bytes.
        QVERIFY(shipped.startsWith("This is your"));
        QVERIFY(!shipped.contains('\r'));

        UploadReadme();
        QByteArray expected = shipped;
        expected.replace("\n", "\r\n");
        // A final CR LF is appended when missing, as in the "no final line end" row.
        if (!expected.endsWith("\r\n"))
            expected += "\r\n";
        QCOMPARE(readFile(onPhone(QStringLiteral("T/DoubleClickMe.txt"))), expected);
    }
};

QTEST_GUILESS_MAIN(TestDevInfo)
#include "tst_devinfo.moc"
