// Files dropped from the desktop: which paths a drop yields and how they are
// grouped into uploads.
#include "ui/DropIn.h"

#include <QMimeData>
#include <QtTest>

class TstDropIn : public QObject {
    Q_OBJECT
private slots:
    void readsLocalPathsOnly_data();
    void readsLocalPathsOnly();
    void groupsByHoldingFolder_data();
    void groupsByHoldingFolder();
};

void TstDropIn::readsLocalPathsOnly_data()
{
    // The URLs put into the drop and the local paths expected back, in order.
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QStringList>("paths");
    // A folder URL with a trailing slash yields its path without the slash.
    QTest::newRow("files and a folder") << QList<QUrl>{QUrl::fromLocalFile("/a/x.txt"), QUrl::fromLocalFile("/a/dir/")}
                                        << QStringList{"/a/x.txt", "/a/dir"};
    // https and ftp URLs are skipped; only the local file remains.
    QTest::newRow("web and ftp left out")
        << QList<QUrl>{QUrl("https://example.org/x.txt"), QUrl::fromLocalFile("/b/y"), QUrl("ftp://h/z")}
        << QStringList{"/b/y"};
    QTest::newRow("nothing usable") << QList<QUrl>{QUrl("https://example.org/")} << QStringList{};
    QTest::newRow("no urls at all") << QList<QUrl>{} << QStringList{};
}

void TstDropIn::readsLocalPathsOnly()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(QStringList, paths);
    QMimeData data;
    data.setUrls(urls);
    const TDropFiles drop(&data, QPoint(7, 9));
    // The drop point is kept exactly as given.
    QCOMPARE(drop.DropPoint(), QPoint(7, 9));
    QStringList seen;
    for (int32_t i = 0; i < drop.Count(); ++i) {
        QString name;
        const int32_t copied = drop.FileNameAt(i, name);
        // FileNameAt returns the number of characters copied, which must equal the name's length.
        QCOMPARE(copied, int32_t(name.size()));
        seen << name;
    }
    QCOMPARE(seen, paths);
    QString beyond = "stale";
    // Index Count is out of range: the result is 0 and the "stale" text is cleared.
    QCOMPARE(drop.FileNameAt(drop.Count(), beyond), 0);
    QVERIFY(beyond.isEmpty());
}

void TstDropIn::groupsByHoldingFolder_data()
{
    QTest::addColumn<QStringList>("paths");
    // Each group is written as its base path, "|", then its files joined by commas.
    QTest::addColumn<QStringList>("groups"); // "base|file,file"
    QTest::newRow("one folder") << QStringList{"/p/a.txt", "/p/b.txt"} << QStringList{"/p/|/p/a.txt,/p/b.txt"};
    // Groups follow the order in which their folders first appear, and files keep their order
    // within a group.
    QTest::newRow("two folders, first appearance order")
        << QStringList{"/q/r/x", "/p/a", "/q/r/y", "/p/b"}
        << QStringList{"/q/r/|/q/r/x,/q/r/y", "/p/|/p/a,/p/b"};
    // A folder item is grouped under its parent, like a file.
    QTest::newRow("a folder first gives its parent") << QStringList{"/p/dir", "/p/a.txt"}
                                                     << QStringList{"/p/|/p/dir,/p/a.txt"};
    // The same path dropped twice appears once.
    QTest::newRow("an item twice counts once") << QStringList{"/p/a", "/p/a"} << QStringList{"/p/|/p/a"};
    // "/" itself contributes no file, and "/home" is grouped under "/".
    QTest::newRow("the root has no name") << QStringList{"/", "/home"} << QStringList{"/|/home"};
    QTest::newRow("nothing") << QStringList{} << QStringList{};
}

void TstDropIn::groupsByHoldingFolder()
{
    QFETCH(QStringList, paths);
    QFETCH(QStringList, groups);
    QStringList seen;
    for (const TDropGroup &g : GroupDroppedFiles(paths))
        seen << g.BasePath + "|" + g.Files.join(",");
    QCOMPARE(seen, groups);
}

QTEST_GUILESS_MAIN(TstDropIn)
#include "tst_dropin.moc"
