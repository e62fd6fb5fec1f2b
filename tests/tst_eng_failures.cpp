// Copy jobs that cannot copy everything: each failure is counted and named once
// at the end of the job; nothing is written through a link below the chosen PC
// folder; device names that read alike are left out; deep trees cost one check
// per folder.
#include "device/DeviceLib.h"
#include "device/Prompts.h"
#include "support/EnvSetting.h"
#include "support/EngineHarness.h"
#include "support/TestLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString Storage = QStringLiteral("\\Brontal\\");

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), content.size());
}

// Makes a file whose name is given as bytes (no valid text, or holding a backslash)
// in a PC folder; answers its path, or an empty one when it could not be made.
QByteArray makeRawFile(const QString &folder, const QByteArray &name)
{
    const QByteArray path = QFile::encodeName(folder) + '/' + name;
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return QByteArray();
    const bool written = write(fd, "raw", 3) == 3;
    close(fd);
    return written ? path : QByteArray();
}

QStringList texts(const QList<TMessageRequest> &messages)
{
    QStringList result;
    for (const TMessageRequest &m : messages)
        result << m.text;
    return result;
}


// A chain of `levels` folders named `name` below base (made one level at a time,
// so that the chain may be longer than a path the system takes), with the file
// "f" at its bottom.
bool makeChain(const QString &base, const QByteArray &name, int levels)
{
    int fd = open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        mkdirat(fd, name.constData(), 0777);
        const int next = openat(fd, name.constData(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const bool written = file >= 0 && write(file, "bottom", 6) == 6;
    if (file >= 0)
        close(file);
    close(fd);
    return written;
}

// The depth of the folder chain "name/name/..." below base, and whether "f" lies at its bottom.
int chainDepth(const QString &base, const QByteArray &name, bool &fileAtBottom)
{
    int fd = open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY);
    int depth = 0;
    for (;;) {
        const int next = openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0)
            break;
        close(fd);
        fd = next;
        ++depth;
    }
    struct stat st {};
    fileAtBottom = fstatat(fd, "f", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return depth;
}
} // namespace

class TestCopyFailures : public QObject {
    Q_OBJECT

private slots:
    void fullPhoneNamesTheFileThatDidNotFit()
    {
        const EnvSetting capacity("KESTRIX_CAPACITY", "1000000");
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const QString src = h.scratchDir() + "/src";
        writeFile(src + "/big.bin", QByteArray(2 * 1024 * 1024, 'b'));
        writeFile(src + "/small.txt", "small");

        h.eng().UpLoadFile(src, {src + "/big.bin", src + "/small.txt"}, 7, false, Storage);

        QCOMPARE(readFile(h.pcPathOf(Storage + "small.txt")), QByteArray("small"));
        QVERIFY(!QFileInfo::exists(h.pcPathOf(Storage + "big.bin")));
        QCOMPARE(texts(h.messages), QStringList{"1 file could not be copied:\r" + src + "/big.bin (phone full)"});
        QVERIFY(!h.eng().Busy);
    }

    void removedPhoneNamesTheFilesThatDidNotArrive()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const QStringList names{"a.txt", "b.txt", "c.txt", "d.txt"};
        QStringList files;
        for (const QString &name : names) {
            h.writeDeviceFile(Storage + name, name.toUtf8());
            files << Storage + name;
        }
        bool unplugged = false;
        h.eng().OnProcess = [&](const QString &, int32_t, const QString &) {
            if (!std::exchange(unplugged, true))
                h.unplugPhone();
        };
        const QString out = h.scratchDir() + "/out";

        h.eng().DownloadTreeToPc(files, out, Storage, 20, 7, false);

        QVERIFY(unplugged);
        const QStringList arrived = QDir(out).entryList(QDir::Files);
        QCOMPARE(arrived.size(), 1);
        QCOMPARE(h.messages.size(), 1);
        const QStringList lines = h.messages.first().text.split('\r');
        QCOMPARE(lines.first(), QStringLiteral("3 files could not be copied:"));
        QCOMPARE(lines.size(), 4);
        for (const QString &name : names) {
            const bool named = lines.filter(name + " (phone removed)").size() == 1;
            QCOMPARE(named, name != arrived.first());
        }
    }

    // Each item is picked beside ok.txt ("%pc%" stands for the PC folder they lie in):
    // what lands in the storage folder besides ok.txt, and the line naming what did not.
    void pickedItemsThatAreNotCopiedAreNamed_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QStringList>("landed");
        QTest::addColumn<QString>("named");
        QTest::newRow("link to a file") << "%pc%/tofile" << QStringList{"tofile"} << "";
        QTest::newRow("link to a folder") << "%pc%/tofolder" << QStringList{"tofolder", "tofolder/x.txt"}
                                          << "%pc%/tofolder/inner (a link inside a copied folder, not followed)";
        QTest::newRow("folder holding a FIFO")
            << "%pc%/withfifo" << QStringList{"withfifo", "withfifo/y.txt"} << "%pc%/withfifo/pipe (a FIFO)";
        QTest::newRow("FIFO") << "%pc%/fifo" << QStringList{} << "%pc%/fifo (a FIFO)";
        QTest::newRow("device file") << "/dev/zero" << QStringList{} << "/dev/zero (a device file)";
        QTest::newRow("link to a device file") << "%pc%/todevice" << QStringList{}
                                               << "%pc%/todevice (a link to a device file)";
        QTest::newRow("link to a FIFO") << "%pc%/tofifo" << QStringList{} << "%pc%/tofifo (a link to a FIFO)";
        QTest::newRow("link loop") << "%pc%/loop1" << QStringList{} << "%pc%/loop1 (a link loop)";
        QTest::newRow("link to nothing") << "%pc%/dangling" << QStringList{} << "%pc%/dangling (a link to nothing)";
        QTest::newRow("the root folder") << "/" << QStringList{} << "/ (the whole PC is not copied)";
        QTest::newRow("the program's own process folder")
            << "/proc/self" << QStringList{} << "/proc/self/ (a system folder of the PC, not files)";
        // The phone would hide such a file, and a later transfer might sweep it away as its own leftover.
        const QString transfer = " (named like a transfer in progress, which the phone never shows)";
        QTest::newRow("named like a transfer")
            << "%pc%/.kestrix-1-2-3.part" << QStringList{} << "%pc%/.kestrix-1-2-3.part" + transfer;
        QTest::newRow("folder holding a file named like a transfer")
            << "%pc%/withpart" << QStringList{"withpart", "withpart/z.txt"} << "%pc%/withpart/.kestrix-notes.part" + transfer;
    }
    void pickedItemsThatAreNotCopiedAreNamed()
    {
        QFETCH(QString, item);
        QFETCH(QStringList, landed);
        QFETCH(QString, named);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        QFile::remove(h.pcPathOf(Storage + "DoubleClickMe.txt"));
        const QString pc = h.scratchDir() + "/picked";
        const QString elsewhere = h.scratchDir() + "/elsewhere";
        writeFile(pc + "/ok.txt", "ok");
        writeFile(elsewhere + "/file.txt", "linked");
        writeFile(elsewhere + "/folder/x.txt", "x");
        writeFile(pc + "/withfifo/y.txt", "y");
        writeFile(pc + "/.kestrix-1-2-3.part", "mine");
        writeFile(pc + "/withpart/z.txt", "z");
        writeFile(pc + "/withpart/.kestrix-notes.part", "mine too");
        QVERIFY(QFile::link(elsewhere + "/file.txt", pc + "/tofile"));
        QVERIFY(QFile::link(elsewhere + "/folder", pc + "/tofolder"));
        QVERIFY(QFile::link(elsewhere + "/file.txt", elsewhere + "/folder/inner"));
        QVERIFY(QFile::link("/dev/null", pc + "/todevice"));
        QVERIFY(QFile::link(pc + "/loop2", pc + "/loop1"));
        QVERIFY(QFile::link(pc + "/loop1", pc + "/loop2"));
        QVERIFY(QFile::link(pc + "/nowhere", pc + "/dangling"));
        QCOMPARE(mkfifo(QFile::encodeName(pc + "/fifo").constData(), 0600), 0);
        QCOMPARE(mkfifo(QFile::encodeName(pc + "/withfifo/pipe").constData(), 0600), 0);
        QVERIFY(QFile::link(pc + "/fifo", pc + "/tofifo"));
        item.replace("%pc%", pc);
        named.replace("%pc%", pc);

        h.eng().UpLoadFile(pc + "/", {pc + "/ok.txt", item}, 7, false, Storage);

        QStringList tree;
        QDirIterator it(h.pcPathOf(Storage), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            tree << QDir(h.pcPathOf(Storage)).relativeFilePath(it.next());
        tree.sort();
        QCOMPARE(tree, QStringList{"ok.txt"} + landed);
        QCOMPARE(readFile(h.pcPathOf(Storage + "ok.txt")), QByteArray("ok"));
        if (landed.contains("tofile"))
            QCOMPARE(readFile(h.pcPathOf(Storage + "tofile")), QByteArray("linked"));
        QCOMPARE(texts(h.messages), named.isEmpty() ? QStringList() : QStringList{"1 file could not be copied:\r" + named});
    }

    void downloadIntoAFolderThatCannotBeMadeNamesEveryFile_data()
    {
        QTest::addColumn<QString>("chosen"); // below the scratch folder, where "blocker" is a file
        QTest::newRow("the chosen folder is a file") << "/blocker";
        QTest::newRow("a file on the chosen folder's path") << "/blocker/out";
    }
    void downloadIntoAFolderThatCannotBeMadeNamesEveryFile()
    {
        QFETCH(QString, chosen);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.writeDeviceFile(Storage + "D\\a.txt", "a");
        h.writeDeviceFile(Storage + "D\\E\\b.txt", "b");
        h.writeDeviceFile(Storage + "c.txt", "c");
        writeFile(h.scratchDir() + "/blocker", "in the way");

        h.eng().DownloadTreeToPc({Storage + "D\\", Storage + "c.txt"}, h.scratchDir() + chosen, Storage, 1, 7, false);

        QCOMPARE(h.messages.size(), 1);
        QStringList lines = h.messages.first().text.split('\r');
        QCOMPARE(lines.takeFirst(), QStringLiteral("3 files could not be copied:"));
        lines.sort();
        QCOMPARE(lines, QStringList({"\\D\\E\\b.txt (the PC folder could not be made)",
                                     "\\D\\a.txt (the PC folder could not be made)",
                                     "\\c.txt (the PC folder could not be made)"}));
        QCOMPARE(readFile(h.scratchDir() + "/blocker"), QByteArray("in the way"));
    }

    // The removal is handled while the download runs: the job ends at its next
    // step, and the message counts the files it never reached as well.
    void removalDuringDownloadAccountsForEveryFile()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        constexpr int Files = 12;
        for (int i = 0; i < Files; ++i)
            h.writeDeviceFile(Storage + QStringLiteral("big\\f%1").arg(i, 2, 10, QLatin1Char('0')), "x");
        bool unplugged = false;
        h.eng().OnProcess = [&](const QString &, int32_t, const QString &) {
            if (std::exchange(unplugged, true))
                return;
            h.unplugPhone();
            QVERIFY(h.waitForConnection(false));
        };
        const QString out = h.scratchDir() + "/out";

        h.eng().DownloadTreeToPc({Storage + "big\\"}, out, Storage, 0, 7, false);

        QVERIFY(unplugged);
        const int arrived = int(QDir(out + "/big").entryList(QDir::Files).size());
        QVERIFY(arrived < 2);
        const int missing = Files - arrived;
        QCOMPARE(h.messages.size(), 1);
        const QStringList lines = h.messages.first().text.split('\r');
        QCOMPARE(lines.first(), QStringLiteral("%1 files could not be copied:").arg(missing));
        QCOMPARE(lines.filter(" (phone removed)").size(), 5);
        QCOMPARE(lines.at(6), QStringLiteral("and %1 more").arg(missing - 5));
    }

    // The phone leaves while the download's scan reads "big": the files it read are
    // named, and what it never read is said too (folders of 20 files each). Once the
    // phone has gone, paths are shown from the device root, as the files' lines are.
    void removalDuringDownloadScanSaysWhatWasNeverRead_data()
    {
        QTest::addColumn<QStringList>("picked");
        QTest::addColumn<QStringList>("unread"); // the message's closing lines
        const QString line = "and everything not yet read in " + Storage + "%1\\ (phone removed)";
        QTest::newRow("one folder") << QStringList{"big\\"} << QStringList{line.arg("big")};
        QTest::newRow("a folder not begun")
            << QStringList{"big\\", "other\\"} << QStringList{line.arg("big"), line.arg("other")};
    }
    void removalDuringDownloadScanSaysWhatWasNeverRead()
    {
        QFETCH(QStringList, picked);
        QFETCH(QStringList, unread);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        for (const QString &folder : {QStringLiteral("big\\"), QStringLiteral("big\\sub\\"), QStringLiteral("other\\")})
            for (int i = 0; i < 20; ++i)
                h.writeDeviceFile(Storage + folder + QStringLiteral("f%1").arg(i), "x");
        int scanned = 0;
        h.eng().OnScanFile = [&](const QString &, int64_t) {
            if (++scanned != 5)
                return;
            h.unplugPhone();
            QVERIFY(h.waitForConnection(false));
        };
        const QString out = h.scratchDir() + "/out";

        h.eng().DownloadTreeToPc(picked.replaceInStrings(QRegularExpression("^"), Storage), out, Storage, 0, 7, false);

        QVERIFY2(scanned >= 5 && scanned < 10, qPrintable(QString::number(scanned))); // the scan ended soon after
        QCOMPARE(h.messages.size(), 1);
        QStringList lines = h.messages.first().text.split('\r');
        const QString header = lines.takeFirst();
        QVERIFY2(header.endsWith(" could not be copied:") || header == "Not everything could be copied:",
                 qPrintable(header));
        QCOMPARE(lines.mid(lines.size() - unread.size()), unread);
        QVERIFY(h.eng().FailedFiles > size_t(unread.size()) - 1);
    }

    // Five failures are all named; from the sixth on the rest is counted.
    void failureMessageNamesFiveFiles_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("last"); // the message's last line
        QTest::newRow("5: all named") << 5 << "";
        QTest::newRow("6: five named and one counted") << 6 << "and 1 more";
    }
    void failureMessageNamesFiveFiles()
    {
        QFETCH(int, files);
        QFETCH(QString, last);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        QStringList picked;
        QStringList lines;
        for (int i = 1; i <= files; ++i) {
            picked << Storage + QStringLiteral("f%1").arg(i);
            lines << QStringLiteral("\\f%1 (the PC folder could not be made)").arg(i);
            h.writeDeviceFile(picked.last(), "x");
        }
        // A regular file where the chosen folder would be: nothing can be copied.
        writeFile(h.scratchDir() + "/taken", "file");

        h.eng().DownloadTreeToPc(picked, h.scratchDir() + "/taken/out", Storage, 0, 7, false);

        QCOMPARE(h.messages.size(), 1);
        QStringList shown = h.messages.first().text.split('\r');
        QCOMPARE(shown.takeFirst(), QStringLiteral("%1 files could not be copied:").arg(files));
        if (!last.isEmpty())
            QCOMPARE(shown.takeLast(), last);
        QCOMPARE(shown.size(), 5);
        for (const QString &line : shown)
            QVERIFY2(lines.removeOne(line), qPrintable(line)); // each file named once
    }

    // An open that could not fetch its file leaves a failure behind; the next
    // copy job reports its own failures only.
    void openFailureIsNotReportedByTheNextUpload()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        QTemporaryDir runtime;
        const EnvSetting runtimeDir("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const EnvSetting cacheDir("XDG_CACHE_HOME", QFile::encodeName(runtime.path()));
        h.eng().ExeRemoteFile(Storage + "gone.txt", 4);
        const QStringList afterOpen = texts(h.messages);
        QCOMPARE(afterOpen.size(), 1);
        QVERIFY2(afterOpen.first().startsWith("Can not open:"), qPrintable(afterOpen.first()));
        const QString src = h.scratchDir() + "/src";
        writeFile(src + "/ok.txt", "ok");

        h.eng().UpLoadFile(src, {src + "/ok.txt"}, 7, false, Storage);

        QCOMPARE(readFile(h.pcPathOf(Storage + "ok.txt")), QByteArray("ok"));
        QCOMPARE(texts(h.messages), afterOpen);
    }

    void stoppedJobSaysNothingMore()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.writeDeviceFile(Storage + "a.bin", QByteArray(3 * 1024 * 1024, 'a'));
        h.eng().OnProcess = [&](const QString &, int32_t, const QString &) { h.eng().StopProcess(); };

        h.eng().DownloadTreeToPc({Storage + "a.bin"}, h.scratchDir() + "/out", Storage, 0, 7, false);

        QCOMPARE(texts(h.messages), QStringList());
        QVERIFY(!QFileInfo::exists(h.scratchDir() + "/out/a.bin"));
    }

    void downloadWritesNothingThroughALink_data()
    {
        QTest::addColumn<QString>("linkAt");  // a link below the chosen folder, to "elsewhere"
        QTest::addColumn<bool>("chosenIsLink"); // the chosen folder itself is a link to "real"
        QTest::addColumn<QStringList>("messages");
        const QString failed = "1 file could not be copied:\r\\sub\\x.txt (a link in its PC path)";
        QTest::newRow("link as the copied folder") << "sub" << false << QStringList{failed};
        QTest::newRow("chosen folder is a link, link below it") << "sub" << true << QStringList{failed};
        QTest::newRow("chosen folder is a link, nothing below") << "" << true << QStringList();
    }
    void downloadWritesNothingThroughALink()
    {
        QFETCH(QString, linkAt);
        QFETCH(bool, chosenIsLink);
        QFETCH(QStringList, messages);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.writeDeviceFile(Storage + "sub\\x.txt", "payload");
        const QString elsewhere = h.scratchDir() + "/elsewhere";
        const QString real = h.scratchDir() + "/real";
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(real));
        const QString out = h.scratchDir() + "/out";
        if (chosenIsLink)
            QVERIFY(QFile::link(real, out));
        else
            QVERIFY(QDir().mkpath(out));
        if (!linkAt.isEmpty())
            QVERIFY(QFile::link(elsewhere, out + "/" + linkAt));

        h.eng().DownloadTreeToPc({Storage + "sub\\"}, out, Storage, 0, 7, false);

        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        QCOMPARE(texts(h.messages), messages);
        if (linkAt.isEmpty())
            QCOMPARE(readFile(real + "/sub/x.txt"), QByteArray("payload"));
        else
            QVERIFY(QFileInfo(out + "/" + linkAt).isSymLink());
    }

    void namesThatReadAlikeAreLeftOut()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        // "\xFF.txt" is no UTF-8: it reads as "\uFFFD.txt", the name of the other file.
        writeFile(h.pcPathOf(Storage) + QString::fromUtf8("\xEF\xBF\xBD.txt"), "valid name");
        const QByteArray rawName = QFile::encodeName(h.pcPathOf(Storage)) + "\xFF.txt";
        const int fd = open(rawName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        QVERIFY(fd >= 0);
        QCOMPARE(write(fd, "malformed", 9), 9);
        close(fd);
        const QString shown = QString::fromUtf8("\xEF\xBF\xBD.txt");

        h.eng().GotoAdress(Storage, false);
        QCOMPARE(h.log().filter("search:" + Storage + "|" + shown).size(), 1);

        h.log().clear();
        h.eng().Search(Storage, "txt", false);
        QCOMPARE(h.log().filter("|" + shown).size(), 1);
        const QStringList named{"1 entry could not be searched:\r\\<FF>.txt (a name that is not valid text)"};
        QCOMPARE(texts(h.messages), named);

        const QString out = h.scratchDir() + "/out";
        h.eng().DownloadTreeToPc({Storage + shown}, out, Storage, 0, 7, false);
        QCOMPARE(readFile(out + "/" + shown), QByteArray("valid name"));
        QCOMPARE(texts(h.messages), named);
        QCOMPARE(unlink(rawName.constData()), 0); // a name the temporary folder's cleanup cannot spell
    }

    // A folder of five entries on the phone, three of them named so that the PC
    // cannot take them: each job that meets them names every one and why.
    void entriesThePcCannotNameAreNamed_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QStringList>("more"); // lines beside the three entries
        QTest::newRow("download") << "download" << "3 files could not be copied:" << QStringList();
        QTest::newRow("search") << "search" << "3 entries could not be searched:" << QStringList();
        QTest::newRow("delete") << "delete" << "4 entries could not be deleted:"
                                << QStringList{"\\D\\ (it holds an entry that is not listed)"};
    }
    void entriesThePcCannotNameAreNamed()
    {
        QFETCH(QString, job);
        QFETCH(QString, header);
        QFETCH(QStringList, more);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.writeDeviceFile(Storage + "D\\ok1.txt", "1");
        h.writeDeviceFile(Storage + "D\\ok2.txt", "2");
        const QString folder = h.pcPathOf(Storage + "D");
        QList<QByteArray> raw;
        for (const QByteArray &name : {QByteArray("back\\slash.txt"), QByteArray("\xFE\xFF.txt")})
            raw << makeRawFile(folder, name);
        QVERIFY(QDir().mkpath(folder + "/x\\y"));
        raw << makeRawFile(folder + "/x\\y", "inner.txt");
        QVERIFY(!raw.contains(QByteArray()));
        // Names the temporary folder's cleanup cannot spell.
        const auto cleanup = qScopeGuard([&] {
            for (const QByteArray &path : raw)
                unlink(path.constData());
        });
        const QString out = h.scratchDir() + "/out";

        if (job == "download")
            h.eng().DownloadTreeToPc({Storage + "D\\"}, out, Storage, 0, 7, false);
        else if (job == "search")
            h.eng().Search(Storage, "ok", false);
        else
            h.eng().DeleteDevFileTree(Storage, {Storage + "D\\"}, 0, false);

        QCOMPARE(h.messages.size(), 1);
        QStringList lines = h.messages.first().text.split('\r');
        QCOMPARE(lines.takeFirst(), header);
        lines.sort();
        QStringList expected = more + QStringList{"\\D\\back\\slash.txt (a name holding a backslash)",
                                                  "\\D\\<FE><FF>.txt (a name that is not valid text)",
                                                  "\\D\\x\\y (a name holding a backslash)"};
        expected.sort();
        QCOMPARE(lines, expected);
        if (job == "download") {
            QCOMPARE(h.eng().FailedFiles, size_t(3));
            QCOMPARE(QDir(out + "/D").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList({"ok1.txt", "ok2.txt"}));
        }
    }

    void deepTreeCostsOneCheckPerFolder()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        constexpr int Levels = 2000;
        const QString storage = h.pcPathOf(Storage);
        QVERIFY(QDir().mkpath(storage + "deep"));
        QVERIFY(makeChain(storage + "deep", "a", Levels));
        // The same number of folders and files side by side.
        QVERIFY(QDir().mkpath(storage + "flat"));
        for (int i = 0; i < Levels; ++i)
            QVERIFY(QDir().mkpath(storage + "flat/" + QString::number(i)));
        writeFile(storage + "flat/0/f", "bottom");

        const QString out = h.scratchDir() + "/o";
        h.eng().FolderChecks = 0;
        h.eng().DownloadTreeToPc({Storage + "flat\\"}, out, Storage, 0, 7, false);
        const int64_t flatChecks = h.eng().FolderChecks;
        h.eng().FolderChecks = 0;
        h.eng().DownloadTreeToPc({Storage + "deep\\"}, out, Storage, 0, 7, false);
        const int64_t deepChecks = h.eng().FolderChecks;

        QCOMPARE(texts(h.messages), QStringList());
        bool fileAtBottom = false;
        QCOMPARE(chainDepth(out + "/deep", "a", fileAtBottom), Levels);
        QVERIFY(fileAtBottom);
        QCOMPARE(readFile(out + "/flat/0/f"), QByteArray("bottom"));
        QVERIFY2(flatChecks >= Levels && deepChecks <= flatChecks + 2,
                 qPrintable(QStringLiteral("flat %1, deep %2").arg(flatChecks).arg(deepChecks)));
        // Deep chains are removed one level at a time, far faster than the temporary folder's cleanup does.
        DeleteFolderTree(storage + "deep");
        DeleteFolderTree(out + "/deep");
    }

    void tooLongPcPathIsACountedFailure()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        // 30 levels of 200-byte names: far beyond what a PC path may hold.
        const QByteArray name(200, 'n');
        QVERIFY(QDir().mkpath(h.pcPathOf(Storage) + "long"));
        QVERIFY(makeChain(h.pcPathOf(Storage) + "long", name, 30));

        h.eng().DownloadTreeToPc({Storage + "long\\"}, h.scratchDir() + "/out", Storage, 0, 7, false);

        QCOMPARE(h.messages.size(), 1);
        const QString text = h.messages.first().text;
        QVERIFY2(text.startsWith("1 file could not be copied:\r\\long\\"), qPrintable(text.left(80)));
        QVERIFY(text.endsWith("\\f (path too long for the PC)"));
        DeleteFolderTree(h.pcPathOf(Storage) + "long"); // deeper than the temporary folder's cleanup goes
        DeleteFolderTree(h.scratchDir() + "/out");
    }
};

QTEST_GUILESS_MAIN(TestCopyFailures)
#include "tst_eng_failures.moc"
