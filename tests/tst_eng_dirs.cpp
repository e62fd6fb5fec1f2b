/*
 * Checks ForceDirs, which makes every missing folder of a path. For a device path it asks the
 * library's MakeDir entry once for each folder prefix, in slash form, leaving out whatever follows
 * the last backslash, and keeps going after a refusal. It returns true only when the library
 * agreed and at least one folder was asked for. For a PC path it creates the missing folders
 * itself and returns false when there was nothing to make.
 */
#include "device/DeviceLib.h"
#include "support/EngineHarness.h"
#include "support/EntryTableGuard.h"

#include <QDir>
#include <QTest>

namespace {
QStringList madeDirs;
bool makeDirAnswer = true;
// Records each path asked for and returns makeDirAnswer, so one row can make the library refuse.
uint8_t recordMakeDir(const char *path)
{
    madeDirs << QString::fromUtf8(path);
    return makeDirAnswer;
}
} // namespace

class TestDirs : public QObject {
    Q_OBJECT
private slots:
    void deviceChainAsksForEveryPrefix_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("asked");
        QTest::newRow("file path") << "\\a\\b\\c.txt" << true << QStringList({"/a", "/a/b"});
        QTest::newRow("folder path") << "\\a\\b\\" << true << QStringList({"/a", "/a/b"});
        QTest::newRow("library refuses") << "\\a\\b\\" << false << QStringList({"/a", "/a/b"});
        QTest::newRow("names kept exactly") << "\\\u00e9t\u00e9 \u65e5\\x" << true << QStringList({"/\u00e9t\u00e9 \u65e5"});
        QTest::newRow("device root only") << "\\x.txt" << true << QStringList();
    }
    void deviceChainAsksForEveryPrefix()
    {
        QFETCH(QString, path);
        QFETCH(bool, answer);
        QFETCH(QStringList, asked);
        EngineHarness h({.bindLibrary = false});
        const EntryTableGuard entries;
        DeviceEntries.iMakeDir = recordMakeDir;
        madeDirs.clear();
        makeDirAnswer = answer;
        const bool result = h.eng().ForceDirs(path);
        QCOMPARE(madeDirs, asked);
        // The root-only row asks for nothing, so the result is false even though the library would
        // agree.
        QCOMPARE(result, answer && !asked.isEmpty());
        // The device chain leaves ExistDirs empty.
        QVERIFY(h.eng().ExistDirs.isEmpty());
    }

    void pcChainMakesWhatIsMissing()
    {
        EngineHarness h({.bindLibrary = false});
        const QString base = h.scratchDir();
        QVERIFY(h.eng().ForceDirs(base + "/x/y/z.txt"));
        QVERIFY(QFileInfo(base + "/x/y").isDir());
        QVERIFY(!QFileInfo::exists(base + "/x/y/z.txt"));
        // Everything exists already: nothing made, the answer is False.
        QVERIFY(!h.eng().ForceDirs(base + "/x/y/z.txt"));
        // A path ending in '/' names only a folder that exists already, so nothing is made.
        QVERIFY(!h.eng().ForceDirs(base + "/"));
    }

    void deviceChainOnTheSimulatedPhone()
    {
        EngineHarness h;
        QVERIFY(h.waitForConnection(true));
        QVERIFY(h.eng().ForceDirs("\\Brontal\\n1\\n2\\f.txt"));
        QVERIFY(QFileInfo(h.pcPathOf("\\Brontal\\n1\\n2")).isDir());
    }
};

QTEST_GUILESS_MAIN(TestDirs)
#include "tst_eng_dirs.moc"
