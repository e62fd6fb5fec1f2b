/*
 * Table-driven checks of the path-string helpers, the find-data size and name readers, and node
 * creation. Each row names an operation, an input and the expected output.
 */
#include "device/DevTypes.h"

#include <QTest>
#include <cstring>

class TestDevTypes : public QObject {
    Q_OBJECT
private slots:
    void pathOps_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // Every backslash becomes a slash, the trailing one included.
        QTest::newRow("to slash") << "b2s" << R"(\a\b\)" << "/a/b/";
        QTest::newRow("to backslash") << "s2b" << "/a/b" << R"(\a\b)";
        // Only one of two trailing backslashes is removed.
        QTest::newRow("exclude one of two") << "ex" << R"(\a\\)" << R"(\a\)";
        QTest::newRow("exclude none") << "ex" << R"(\a)" << R"(\a)";
        // An empty path becomes a single backslash.
        QTest::newRow("include on empty") << "in" << "" << R"(\)";
        QTest::newRow("include kept") << "in" << R"(\a\)" << R"(\a\)";
    }
    void pathOps()
    {
        QFETCH(QString, op);
        QFETCH(QString, in);
        QFETCH(QString, out);
        // Any op other than "b2s", "s2b" or "ex" falls through to IncludeBackslash.
        QString r = op == "b2s" ? BackslashToSlash(in)
            : op == "s2b"       ? SlashToBackslash(in)
            : op == "ex"        ? ExcludeBackslash(in)
                                : IncludeBackslash(in);
        QCOMPARE(r, out);
    }

    void findDataSize_data()
    {
        QTest::addColumn<uint>("high");
        QTest::addColumn<uint>("low");
        QTest::addColumn<qint64>("size");
        // The size is high × 2^32 + low, so high 1 and low 0 give 4294967296.
        QTest::newRow("high 1 low 0") << 1u << 0u << Q_INT64_C(4294967296);
        QTest::newRow("low all ones") << 0u << 0xFFFFFFFFu << Q_INT64_C(4294967295);
        // 0x7FFFFFFF and 0xFFFFFFFF give the largest qint64 without turning negative.
        QTest::newRow("large high") << 0x7FFFFFFFu << 0xFFFFFFFFu << Q_INT64_C(0x7FFFFFFFFFFFFFFF);
    }
    void findDataSize()
    {
        QFETCH(uint, high);
        QFETCH(uint, low);
        QFETCH(qint64, size);
        WIN32_FIND_DATA fd{};
        fd.nFileSizeHigh = high;
        fd.nFileSizeLow = low;
        QCOMPARE(FindDataSize(&fd), size);
    }

    void nodeFullPath_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("full");
        // An empty name leaves the parent as the full path.
        QTest::newRow("tree root") << R"(\S\)" << "" << R"(\S\)";
        QTest::newRow("empty parent") << "" << "a" << R"(\a)";
        // A backslash is inserted when the parent lacks one.
        QTest::newRow("parent without backslash") << R"(\S\sub)" << "x.txt" << R"(\S\sub\x.txt)";
    }
    void nodeFullPath()
    {
        QFETCH(QString, parent);
        QFETCH(QString, name);
        QFETCH(QString, full);
        WIN32_FIND_DATA fd{};
        // strcpy needs each test name to fit cFileName.
        std::strcpy(fd.cFileName, name.toUtf8().constData());
        TSearchData sd;
        sd.iData = &fd;
        sd.Dev = true;
        std::unique_ptr<TNodeInfo> node(NewNodeInfo(sd, parent));
        QVERIFY(node->FIND_DATA != &fd); // its own copy
        QCOMPARE(node->Clicked, false);
        QCOMPARE(NodeFullPath(node.get()), full);
    }

    void nameFillingAllBytesIsRead()
    {
        WIN32_FIND_DATA fd{};
        // Every byte is filled and there is no terminator: the name must stop at the array's 260
        // bytes.
        std::memset(fd.cFileName, 'x', sizeof fd.cFileName);
        QCOMPARE(FindDataName(&fd).size(), 260);
    }
};

QTEST_GUILESS_MAIN(TestDevTypes)
#include "tst_devtypes.moc"
