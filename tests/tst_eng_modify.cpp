// Deleting, creating, renaming and moving device entries, against the stand-in
// library on a temporary phone.
#include "device/DeviceLib.h"
#include "support/EngineHarness.h"
#include "support/EntryTableGuard.h"
#include "support/TestLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <stdexcept>

namespace {
// Device paths use backslashes and folders end with one. Every test below builds its tree inside
// this folder and checks it through the PC folder the harness maps it to.
const QString Storage = QStringLiteral("\\Brontal\\");
// The rename rows compare the shown message to this text exactly, so it must match the engine's
// wording character for character, including its spelling.
const QString InvalidCharText = QStringLiteral("Invalide char \\,/,:,*,?,<,>,|");

// Every entry below root: folders as "name/", files as "name=content", sorted.
QStringList treeOf(const QString &root)
{
    QStringList entries;
    // Hidden keeps dot-files in the listing, Subdirectories reaches every depth, and
    // NoDotAndDotDot keeps the . and .. entries out of the result.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        // The trailing slash makes an empty folder visible. For example, an empty folder E gives
        // "E/", and a file f in A holding "f" gives "A/f=f". The content is part of the entry, so
        // a rename or move is told from a rewrite.
        entries << (QFileInfo(path).isDir() ? rel + "/" : rel + "=" + QString::fromUtf8(readFile(path)));
    }
    // Sorting makes the result independent of the iterator's order. For example, "B/" sorts before
    // "B/g=g", which comes before "f=f", as stopDuringScanDeletesNothing expects.
    entries.sort();
    return entries;
}

// Makes each entry below the device folder: "name/" a folder, else a file whose
// content is its own name.
void makeTree(EngineHarness &h, const QString &folder, const QStringList &entries)
{
    for (const QString &entry : entries) {
        // A trailing slash marks a folder. For example, "A/B/" makes only the folder; chopped(1)
        // drops the slash before it is turned into device backslashes. Otherwise the file's
        // content is its last path part, so "A/f" holds "f".
        if (entry.endsWith('/'))
            h.makeDeviceDir(folder + SlashToBackslash(entry.chopped(1)));
        else
            h.writeDeviceFile(folder + SlashToBackslash(entry), entry.section('/', -1).toUtf8());
    }
}

// Counts the library's rename-or-move calls and passes them on.
KxRenMovFile realRenMov = nullptr;
// A file-scope counter shared by every test that calls countRenMovCalls, which resets it.
int renMovCalls = 0;
int32_t countingRenMov(const char *from, const char *to, uint8_t f1, uint8_t f2, void *work)
{
    // The call is counted before it is passed on, so a rename the library refuses still counts.
    // This is what the rows with libraryCalled true and nothing renamed rely on.
    ++renMovCalls;
    return realRenMov(from, to, f1, f2, work);
}

// Routes the library's rename-or-move entry through the counter, from zero.
void countRenMovCalls()
{
    // The real entry has to be saved before it is replaced, or countingRenMov would call itself.
    // The tests that call this first construct an EntryTableGuard.
    realRenMov = DeviceEntries.iRenMovFile;
    DeviceEntries.iRenMovFile = countingRenMov;
    // The counter keeps its value across tests, so it starts from zero here, after the swap.
    renMovCalls = 0;
}

// Refuses to delete files named keep.txt.
KxDeleteFile realDelete = nullptr;
uint8_t refusingDelete(const char *path)
{
    // Only a name of exactly keep.txt after a forward slash matches. For example, A/keep.txt gets
    // 0 as a refusal, while A/gone.txt and A/C/x go on to the real entry.
    if (QString::fromUtf8(path).endsWith("/keep.txt"))
        return 0;
    return realDelete(path);
}

// A row or node as the views build it.
std::unique_ptr<TNodeInfo> node(const QString &parent, const QByteArray &name)
{
    auto n = std::make_unique<TNodeInfo>();
    n->ParentPath = parent;
    // The value-initialized struct starts all zero, so the copied name stays terminated while it
    // is shorter than cFileName.
    n->FIND_DATA = new WIN32_FIND_DATA{};
    // No terminator is copied; the zeroed struct supplies it. An empty QByteArray copies nothing
    // and leaves an empty name, which is what the root-node row of moveNodeInto passes.
    std::memcpy(n->FIND_DATA->cFileName, name.constData(), size_t(name.size()));
    return n;
}
} // namespace

// Each slot builds its own EngineHarness with a connected phone, so no test sees another's files.
// Each _data slot feeds the slot of the same name without the suffix.
class TestEngineModify : public QObject {
    Q_OBJECT

private slots:
    // After the phone's removal RootDir is the bare media root, so the storage folder
    // would count as a folder below it: the walk up must then remove nothing.
    void deleteWalkRemovesNoFolderOnceThePhoneLeft()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.writeDeviceFile(Storage + "a\\f", "x");
        // The phone leaves here; the next check proves that RootDir fell back to the bare root.
        h.eng().OnConnect(false);
        QCOMPARE(RootDir, QString("\\"));
        h.eng().Stop = false; // as the delete job leaves it
        // With RootDir at "\\" and the base at "\\", both a and the storage folder lie between the
        // file and the base, so a careless walk upward would remove them once f is gone.
        h.eng().DeleteItem(Storage + "a\\f", "\\");
        QVERIFY(!QFileInfo::exists(h.pcPathOf(Storage + "a\\f")));
        // Both a, now empty, and the storage folder above it must survive the deletion.
        QVERIFY(QFileInfo(h.pcPathOf(Storage + "a")).isDir());
        QVERIFY(QFileInfo(h.pcPathOf(Storage)).isDir());
    }

    void deleteWalksUpWhateverTheOrderOfEqualDepth_data()
    {
        QTest::addColumn<QStringList>("list");
        // a and b end in a backslash and are folders, while f and g are files inside them. Every
        // row lists a twice, so a duplicate is covered as well as the order.
        const QString a = Storage + "A\\", f = a + "f", b = a + "B\\", g = b + "g";
        // Every row holds the same five paths, only reordered, so the result must not depend on
        // how entries of equal depth are arranged.
        QTest::newRow("as the scanner gives it") << QStringList{a, f, b, g, a};
        QTest::newRow("folders last") << QStringList{f, a, a, g, b};
        QTest::newRow("files last") << QStringList{a, a, f, b, g};
        QTest::newRow("mixed") << QStringList{a, f, a, g, b};
    }
    // \S\A\ holds f and the folder B with g; the base is \S\.
    void deleteWalksUpWhateverTheOrderOfEqualDepth()
    {
        QFETCH(QStringList, list);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        // Removes the DoubleClickMe.txt the storage folder may hold after connecting, so the
        // emptied folder compares equal to an empty list.
        QFile::remove(h.pcPathOf(Storage + "DoubleClickMe.txt"));
        makeTree(h, Storage, {"A/f", "A/B/g"});
        // DeleteDevFile is called directly, not through the job, so Stop and ReadedFiles are set
        // here to the state the job would leave.
        h.eng().Stop = false;
        h.eng().ReadedFiles = 0;
        h.eng().DeleteDevFile(Storage, list);
        QVERIFY(QFileInfo(h.pcPathOf(Storage)).isDir());
        QCOMPARE(treeOf(h.pcPathOf(Storage)), QStringList{});
        // The second a in the list must not add a fifth count.
        QCOMPARE(h.eng().ReadedFiles, 4); // f, g, B, A
    }

    void deleteJob_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QStringList>("left");
        // folders is true exactly in the rows whose selection holds a folder path, and it becomes
        // the flag of the final dirchange frame.
        QTest::addColumn<bool>("folders");
        QTest::newRow("a folder with content")
            << QStringList{"A/f", "A/B/g", "keep"} << Storage << QStringList{Storage + "A\\"} << QStringList{"keep=keep"}
            << true;
        // Here the base is the folder that held the only deleted file: sub itself stays, and the
        // flag is false since only a file was picked.
        QTest::newRow("the only file of the base")
            << QStringList{"sub/only.txt"} << Storage + "sub\\" << QStringList{Storage + "sub\\only.txt"}
            << QStringList{"sub/"} << false;
        QTest::newRow("files and an empty folder")
            << QStringList{"x.txt", "y.txt", "E/", "keep"} << Storage
            << QStringList{Storage + "x.txt", Storage + "E\\", Storage + "y.txt"} << QStringList{"keep=keep"} << true;
    }
    void deleteJob()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, base);
        QFETCH(QStringList, selection);
        QFETCH(QStringList, left);
        QFETCH(bool, folders);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        QFile::remove(h.pcPathOf(Storage + "DoubleClickMe.txt"));
        makeTree(h, Storage, tree);
        // A search result is added so the test can check that the delete job clears SearchList.
        h.eng().SearchList.Add(WIN32_FIND_DATA{}, "\\m\\");

        // With the last argument true, the deletion runs only when runQueue drives the queue. The
        // tests that pass false check the result right after the call.
        h.eng().DeleteDevFileTree(base, selection, 1000, true);
        h.runQueue();

        QCOMPARE(treeOf(h.pcPathOf(Storage)), left);
        // The frames must open with the job's start, "job:1:0", and close with a dirchange for the
        // base. The frame before that must be the job's end.
        QCOMPARE(framesOf(h.log()).first(), "job:1:0");
        QCOMPARE(framesOf(h.log()).last(), QStringLiteral("dirchange:%1:%2").arg(base).arg(folders ? 1 : 0));
        QVERIFY(framesOf(h.log()).at(framesOf(h.log()).size() - 2).startsWith("job:0:"));
        QVERIFY(h.eng().SearchList.empty());
        QVERIFY(!h.eng().Busy);
        // Deletions report counts: no size text.
        const QStringList reports = linesStartingWith(h.log(), "process:");
        QVERIFY(!reports.isEmpty());
        // Each process report must end at its colon, leaving the size field empty.
        for (const QString &report : reports)
            QVERIFY2(report.endsWith(':'), qPrintable(report));
    }

    void refusedFileKeepsItsFolders()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        // The guard is made before iDeleteFile is replaced by refusingDelete.
        const EntryTableGuard entries;
        realDelete = DeviceEntries.iDeleteFile;
        DeviceEntries.iDeleteFile = refusingDelete;
        makeTree(h, Storage, {"A/keep.txt", "A/gone.txt", "A/C/x"});

        // This runs without the queue. A stays because the refused keep.txt is still in it.
        h.eng().DeleteDevFileTree(Storage, {Storage + "A\\"}, 0, false);

        QCOMPARE(treeOf(h.pcPathOf(Storage + "A")), QStringList{"keep.txt=keep.txt"});
        QCOMPARE(h.eng().ReadedFiles, 3); // gone.txt, x, C
        // The refused file gets no process report, while gone.txt gets exactly one.
        QCOMPARE(linesStartingWith(h.log(), "process:" + Storage + "A\\keep.txt"), QStringList{});
        QCOMPARE(linesStartingWith(h.log(), "process:" + Storage + "A\\gone.txt").size(), 1);
    }

    // A folder that a deletion leaves empty stays unless it was selected or lies in a selected folder.
    void deleteRemovesOnlyWhatWasSelected_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QStringList>("left");
        // Neither Projects nor Music was picked, so both stay though emptied. The 2024 folder
        // stays too, and the folder that was already empty is left alone.
        QTest::newRow("search results in two folders")
            << QStringList{"Projects/2024/notes.txt", "Music/notes.txt", "Projects/2025-empty-but-kept/"} << Storage
            << QStringList{Storage + "Projects\\2024\\notes.txt", Storage + "Music\\notes.txt"}
            << QStringList{"Music/", "Projects/", "Projects/2024/", "Projects/2025-empty-but-kept/"};
        // The picked R goes with its content, while Q and P above it stay, empty.
        QTest::newRow("a search result folder")
            << QStringList{"P/Q/R/f"} << Storage << QStringList{Storage + "P\\Q\\R\\"} << QStringList{"P/", "P/Q/"};
        // The base is B itself; B stays although its last entries, f and C, are deleted.
        QTest::newRow("the last entries of a listed folder")
            << QStringList{"A/B/f", "A/B/C/"} << Storage + "A\\B\\"
            << QStringList{Storage + "A\\B\\f", Storage + "A\\B\\C\\"} << QStringList{"A/", "A/B/"};
        // Only f is picked, so B stays empty even though the base lies two levels higher.
        QTest::newRow("a listed folder's own files, base further up")
            << QStringList{"A/B/f"} << Storage << QStringList{Storage + "A\\B\\f"} << QStringList{"A/", "A/B/"};
    }
    void deleteRemovesOnlyWhatWasSelected()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, base);
        QFETCH(QStringList, selection);
        QFETCH(QStringList, left);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        QFile::remove(h.pcPathOf(Storage + "DoubleClickMe.txt"));
        makeTree(h, Storage, tree);

        h.eng().DeleteDevFileTree(base, selection, 0, true);
        h.runQueue();

        QCOMPARE(treeOf(h.pcPathOf(Storage)), left);
        // No message is expected: folders kept because they were not picked are not reported as
        // failures.
        QCOMPARE(h.messages.size(), 0);
    }

    // A folder that stays names itself and why; "\xFF" is no UTF-8, so the listing leaves it out.
    void deleteSaysWhichFolderStayedAndWhy_data()
    {
        QTest::addColumn<QByteArray>("unlisted"); // a name made in A beside keep.txt, or none
        QTest::addColumn<QStringList>("lines");
        // In this row the listing misses the entry, so A is named as holding an unlisted entry,
        // next to the entry itself.
        QTest::newRow("an entry the listing leaves out")
            << QByteArray("\xFF")
            << QStringList{"2 entries could not be deleted:", "\\A\\<FF> (a name that is not valid text)",
                           "\\A\\ (it holds an entry that is not listed)"};
        // In this row keep.txt is made through the raw path and then refused by refusingDelete, so
        // A is named as still holding entries.
        QTest::newRow("a file the phone refuses to delete")
            << QByteArray("keep.txt")
            << QStringList{"2 entries could not be deleted:", "\\A\\keep.txt (refused)", "\\A\\ (it still holds entries)"};
    }
    void deleteSaysWhichFolderStayedAndWhy()
    {
        QFETCH(QByteArray, unlisted);
        QFETCH(QStringList, lines);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const EntryTableGuard entries;
        realDelete = DeviceEntries.iDeleteFile;
        DeviceEntries.iDeleteFile = refusingDelete;
        makeTree(h, Storage, {"A/gone.txt", "A/B/x"});
        // The name is appended as raw bytes to the encoded folder path, bypassing QString, so a
        // byte sequence that is not valid text reaches the file system unchanged.
        const QByteArray raw = QFile::encodeName(h.pcPathOf(Storage + "A")) + "/" + unlisted;
        // POSIX open with O_CREAT and O_TRUNC creates an empty file under the raw name. Its
        // descriptor is closed at once, since only the file's presence matters.
        const int fd = open(raw.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        QVERIFY(fd >= 0);
        close(fd);
        // A name the temporary folder's cleanup cannot spell.
        const auto cleanup = qScopeGuard([&] { unlink(raw.constData()); });

        // A is picked: gone.txt and all of B can go, but the extra entry keeps A in place.
        h.eng().DeleteDevFileTree(Storage, {Storage + "A\\"}, 0, false);

        QVERIFY(QFileInfo(h.pcPathOf(Storage + "A")).isDir());
        QVERIFY(!QFileInfo::exists(h.pcPathOf(Storage + "A\\gone.txt")));
        QVERIFY(!QFileInfo::exists(h.pcPathOf(Storage + "A\\B")));
        QCOMPARE(h.messages.size(), 1);
        // The message joins its lines with \r, so splitting it compares the count line, the entry
        // and its folder one by one.
        QCOMPARE(h.messages.first().text.split('\r'), lines);
    }

    void storageFolderSurvivesAnyBase_data()
    {
        QTest::addColumn<bool>("jailbroken");
        QTest::addColumn<QString>("base");
        // The bases cover the root, an empty string, an unrelated folder, and on a jailbroken
        // phone the media root, none of which lies under the picked X.
        QTest::newRow("device root") << false << "\\";
        QTest::newRow("empty") << false << "";
        QTest::newRow("unrelated folder") << false << "\\Other\\";
        QTest::newRow("jailbroken, device root") << true << "\\";
        QTest::newRow("jailbroken, media root") << true << "\\private\\var\\mobile\\Media\\";
    }
    void storageFolderSurvivesAnyBase()
    {
        QFETCH(bool, jailbroken);
        QFETCH(QString, base);
        // The first option is the row's jailbroken flag.
        EngineHarness h(EngineHarness::Options{jailbroken, true, true});
        QVERIFY(h.connectAndSettle());
        // RootDir depends on the options and is set on connecting, so the paths here are built
        // from it and not from Storage.
        QFile::remove(h.pcPathOf(RootDir + "DoubleClickMe.txt"));
        makeTree(h, RootDir, {"X/Y/f"});

        h.eng().DeleteDevFileTree(base, {RootDir + "X\\"}, 0, false);

        // Only the picked X goes. RootDir and the media folder must both remain, whatever the
        // base.
        QVERIFY(!QFileInfo::exists(h.pcPathOf(RootDir + "X")));
        QVERIFY(QFileInfo(h.pcPathOf(RootDir)).isDir());
        QVERIFY(QFileInfo(h.mediaDir()).isDir());
    }

    // Search results hold folders beside what lies in them; deleting all of them
    // empties the storage folder, which stays, as does everything above it, also
    // when the selection names the storage folder or the media root itself.
    void deletingSearchResultsKeepsTheStorageFolder_data()
    {
        QTest::addColumn<bool>("jailbroken");
        QTest::addColumn<QStringList>("alsoPicked"); // beside the results ("%" stands for the storage folder)
        QTest::newRow("the results") << false << QStringList();
        QTest::newRow("the results and the storage folder") << false << QStringList{"%"};
        QTest::newRow("jailbroken: the results") << true << QStringList();
        QTest::newRow("jailbroken: the results, the storage folder and the media root")
            << true << QStringList{"%", "\\private\\var\\mobile\\Media\\"};
    }
    void deletingSearchResultsKeepsTheStorageFolder()
    {
        QFETCH(bool, jailbroken);
        QFETCH(QStringList, alsoPicked);
        EngineHarness h(EngineHarness::Options{jailbroken, true, true});
        QVERIFY(h.connectAndSettle());
        const QString storage = RootDir;
        makeTree(h, storage, {"A/B/x.txt", "A/y.txt", "z.txt", "C/"});
        QStringList results;
        // Each found entry is collected as a full device path, and folders get a trailing
        // backslash. Calls whose parent is empty or "-" are left out.
        h.eng().OnSearchFile = [&](const QString &parent, TSearchData d) {
            if (!parent.isEmpty() && parent != "-")
                results << parent + d.Name + (IsFolderAttr(uint32_t(d.Attr)) ? "\\" : "");
        };
        // Search from the storage folder with "*"; runQueue lets the search run to its end.
        h.eng().Search(storage, "*", false);
        h.runQueue();
        // The results must hold both a folder and a file inside it: the overlap the delete has to
        // cope with.
        QVERIFY(results.contains(storage + "A\\B\\"));
        QVERIFY(results.contains(storage + "A\\B\\x.txt"));

        // replaceInStrings changes alsoPicked in place and returns it, so the selection is the
        // results plus the extra picks, with "%" expanded to the storage folder.
        h.eng().DeleteDevFileTree(storage, results + alsoPicked.replaceInStrings("%", storage), 0, false);

        // The storage folder stays but is empty, and the media and phone folders above it stay
        // too.
        QVERIFY(QFileInfo(h.pcPathOf(storage)).isDir());
        QCOMPARE(treeOf(h.pcPathOf(storage)), QStringList());
        QVERIFY(QFileInfo(h.mediaDir()).isDir());
        QVERIFY(QFileInfo(h.phoneDir()).isDir());
    }

    void stopDuringScanDeletesNothing()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        makeTree(h, Storage, {"A/f", "A/B/g"});
        // Stopping in the first scan callback must end the job before any deletion happens.
        h.eng().OnScanFile = [&](const QString &, int64_t) { h.eng().StopProcess(); };
        h.eng().DeleteDevFileTree(Storage, {Storage + "A\\"}, 0, false);
        QCOMPARE(treeOf(h.pcPathOf(Storage + "A")), QStringList({"B/", "B/g=g", "f=f"}));
        const QStringList frames = framesOf(h.log());
        // Only three frames appear: the end of the job comes second and the dirchange for the
        // base, with its folder flag set, comes last.
        QCOMPARE(frames.size(), 3);
        QVERIFY(frames.at(1).startsWith("job:0:"));
        QCOMPARE(frames.at(2), "dirchange:" + Storage + ":1");
    }

    void stopAtAReportEndsTheVisit()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        makeTree(h, Storage, {"A/f1", "A/f2", "A/f3"});
        // Stopping at the first process report ends the deletion after one file, so two of the
        // three files remain and ReadedFiles is 1.
        h.eng().OnProcess = [&](const QString &, int32_t, const QString &) { h.eng().StopProcess(); };
        const QString a = Storage + "A\\";
        h.eng().DeleteDevFileTree(a, {a + "f1", a + "f2", a + "f3"}, 0, false);
        QCOMPARE(treeOf(h.pcPathOf(Storage + "A")).size(), 2);
        QCOMPARE(h.eng().ReadedFiles, 1);
    }

    void deleteEndsAndBusyComesBackWhenAnErrorEscapes_data()
    {
        QTest::addColumn<bool>("busyBefore");
        QTest::newRow("alone") << false;
        QTest::newRow("inside another job") << true;
    }
    void deleteEndsAndBusyComesBackWhenAnErrorEscapes()
    {
        QFETCH(bool, busyBefore);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        QStringList log;
        // The begin handler throws, so the job fails before its work; the end handler must still
        // run.
        h.eng().OnJobBeginEnd = [&](bool begins, int64_t) {
            if (begins)
                throw std::runtime_error("handler failed");
            log << "end";
        };
        h.eng().OnDirChange = [&](const QString &path, bool dirs) { log << path + (dirs ? ":1" : ":0"); };
        h.eng().Busy = busyBefore;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, h.eng().DeleteDevFileTree(Storage, {Storage + "A\\"}, 0, false));
        // The end report and the dirchange for the base must both come, in that order, even though
        // the exception escaped the call.
        QCOMPARE(log, QStringList({"end", Storage + ":1"}));
        // Busy returns to its value from before the call, whether another job had set it or not.
        QCOMPARE(h.eng().Busy, busyBefore);
    }

    void rename_data()
    {
        QTest::addColumn<QString>("oldName");
        QTest::addColumn<QString>("newName");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("renamed");
        QTest::addColumn<bool>("libraryCalled");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("after");
        const QStringList untouched{"D/", "a.txt=a.txt", "b.txt=b.txt"};
        const QString here = Storage + "r\\";
        // The renamed file still holds "a.txt", which shows the file was renamed rather than
        // written anew.
        QTest::newRow("a file") << "a.txt" << "c.txt" << false << true << true << QStringList{} << QStringList{}
                                << QStringList{"D/", "b.txt=b.txt", "c.txt=a.txt"};
        // Only a folder rename reports a dirchange, for the current folder.
        QTest::newRow("a folder") << "D" << "E" << true << true << true << QStringList{}
                                  << QStringList{"dirchange:" + here + ":1"}
                                  << QStringList{"E/", "a.txt=a.txt", "b.txt=b.txt"};
        // Names holding a forbidden character are rejected before the library is called, with
        // InvalidCharText as the only message.
        QTest::newRow("colon") << "a.txt" << "c:d" << false << false << false << QStringList{InvalidCharText}
                               << QStringList{} << untouched;
        QTest::newRow("slash") << "a.txt" << "x/y" << false << false << false << QStringList{InvalidCharText}
                               << QStringList{} << untouched;
        QTest::newRow("backslash") << "D" << "..\\E" << true << false << false << QStringList{InvalidCharText}
                                   << QStringList{} << untouched;
        // Here the library is called but refuses, so the tree stays as it was and no message
        // appears.
        QTest::newRow("onto an existing file") << "a.txt" << "b.txt" << false << false << true << QStringList{}
                                               << QStringList{} << untouched;
        QTest::newRow("folder onto an existing file") << "D" << "a.txt" << true << false << true << QStringList{}
                                                      << QStringList{} << untouched;
        // The same name, an empty one, ".", and ".." are each turned down quietly, without calling
        // the library.
        QTest::newRow("onto itself") << "a.txt" << "a.txt" << false << false << false << QStringList{}
                                     << QStringList{} << untouched;
        QTest::newRow("empty") << "a.txt" << "" << false << false << false << QStringList{} << QStringList{}
                               << untouched;
        QTest::newRow("dot") << "D" << "." << true << false << false << QStringList{} << QStringList{} << untouched;
        QTest::newRow("dot dot") << "D" << ".." << true << false << false << QStringList{} << QStringList{}
                                 << untouched;
        // The limit is counted in bytes. 260 ASCII characters are refused, and so are 130 copies
        // of U+00E4, which take two UTF-8 bytes each, while 255 bytes pass.
        QTest::newRow("260 bytes") << "a.txt" << QString(260, 'n') << false << false << false << QStringList{}
                                   << QStringList{} << untouched;
        QTest::newRow("260 bytes in 130 characters") << "a.txt" << QString(130, QChar(0xE4)) << false << false
                                                     << false << QStringList{} << QStringList{} << untouched;
        QTest::newRow("255 bytes") << "a.txt" << QString(255, 'n') << false << true << true << QStringList{}
                                   << QStringList{} << QStringList{"D/", "b.txt=b.txt", QString(255, 'n') + "=a.txt"};
    }
    void rename()
    {
        QFETCH(QString, oldName);
        QFETCH(QString, newName);
        QFETCH(bool, isDir);
        QFETCH(bool, renamed);
        QFETCH(bool, libraryCalled);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, events);
        QFETCH(QStringList, after);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const EntryTableGuard entries;
        // The counter is installed after the guard and before ReName, so only this rename's
        // library calls are counted.
        countRenMovCalls();
        makeTree(h, Storage + "r\\", {"a.txt", "b.txt", "D/"});
        // ReName acts in CurPath when it is given no folder.
        h.eng().CurPath = Storage + "r\\";

        QCOMPARE(h.eng().ReName(oldName, newName, isDir), renamed);

        QCOMPARE(renMovCalls, libraryCalled ? 1 : 0);
        QStringList shown;
        for (const TMessageRequest &m : h.messages)
            shown << m.text;
        QCOMPARE(shown, messages);
        QCOMPARE(h.log(), events);
        QCOMPARE(treeOf(h.pcPathOf(Storage + "r")), after);
    }

    // A rename given a folder acts there, not in the current folder.
    void renameInGivenFolder()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        makeTree(h, Storage, {"r/a.txt", "s/a.txt", "s/D/"});
        h.eng().CurPath = Storage + "r\\";

        // The folder is passed here without a trailing backslash and below with one; both must
        // work.
        QVERIFY(h.eng().ReName("a.txt", "z.txt", false, Storage + "s"));
        QVERIFY(h.eng().ReName("D", "E", true, Storage + "s\\"));

        QCOMPARE(treeOf(h.pcPathOf(Storage + "r")), QStringList{"a.txt=a.txt"});
        QCOMPARE(treeOf(h.pcPathOf(Storage + "s")), (QStringList{"E/", "z.txt=a.txt"}));
        // The dirchange names the given folder, with its backslash, and not CurPath.
        QCOMPARE(h.log(), QStringList{"dirchange:" + Storage + "s\\:1"});
    }

    void move_data()
    {
        QTest::addColumn<QString>("src");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<bool>("libraryCalled");
        QTest::addColumn<QStringList>("after");
        const QString m = Storage + "m\\";
        const QStringList untouched{"A/", "A/B/", "AB/", "dir/", "dir/y.txt=y.txt", "x.txt=x.txt"};
        QTest::newRow("a file into a folder") << m + "x.txt" << m + "dir\\x.txt" << true << true
                                              << QStringList{"A/", "A/B/", "AB/", "dir/", "dir/x.txt=x.txt",
                                                             "dir/y.txt=y.txt"};
        QTest::newRow("onto an existing file") << m + "x.txt" << m + "dir\\y.txt" << false << true << untouched;
        // A folder moved into itself or anywhere below itself is refused before the library is
        // called, with or without trailing backslashes.
        QTest::newRow("a folder into its own child") << m + "A" << m + "A\\B\\A" << false << false << untouched;
        QTest::newRow("a folder into itself") << m + "A" << m + "A\\A" << false << false << untouched;
        QTest::newRow("a folder onto itself") << m + "A" << m + "A" << false << false << untouched;
        QTest::newRow("a folder with a trailing backslash into its child") << m + "A\\" << m + "A\\B\\A\\" << false
                                                                           << false << untouched;
        // AB starts with "A" but is a sibling, so the check must compare whole path parts, not a
        // string prefix; here the move goes ahead.
        QTest::newRow("a folder into a sibling that shares its prefix")
            << m + "A" << m + "AB\\A" << true << true << QStringList{"AB/", "AB/A/", "AB/A/B/", "dir/",
                                                                     "dir/y.txt=y.txt", "x.txt=x.txt"};
        // A target that climbs with ".." is refused without a library call.
        QTest::newRow("a target that climbs") << m + "x.txt" << m + "dir\\..\\..\\x.txt" << false << false
                                              << untouched;
        // A target name of 260 bytes is refused, as in rename.
        QTest::newRow("a name of 260 bytes") << m + "x.txt" << m + "dir\\" + QString(260, 'n') << false << false
                                             << untouched;
    }
    void move()
    {
        QFETCH(QString, src);
        QFETCH(QString, target);
        QFETCH(bool, moved);
        QFETCH(bool, libraryCalled);
        QFETCH(QStringList, after);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const EntryTableGuard entries;
        countRenMovCalls();
        makeTree(h, Storage + "m\\", {"x.txt", "dir/y.txt", "A/B/", "AB/"});

        QCOMPARE(h.eng().MoveFile(src, target), moved);

        QCOMPARE(renMovCalls, libraryCalled ? 1 : 0);
        QCOMPARE(h.log(), QStringList{}); // the callers reload the folders themselves
        QCOMPARE(treeOf(h.pcPathOf(Storage + "m")), after);
    }

    void moveNodeInto_data()
    {
        QTest::addColumn<QString>("targetParent");
        QTest::addColumn<QByteArray>("targetName");
        QTest::addColumn<QString>("landsAt");
        // An empty node name stands for the tree's root, so the file lands directly in the parent
        // folder.
        QTest::newRow("onto the tree's root node") << Storage << QByteArray() << "x.txt";
        QTest::newRow("onto a folder node") << Storage << QByteArray("dir") << "dir/x.txt";
        // The parent lacks its trailing backslash and must still be joined with "dir" correctly.
        QTest::newRow("onto a node whose parent lacks its backslash") << "\\Brontal" << QByteArray("dir")
                                                                     << "dir/x.txt";
    }
    void moveNodeInto()
    {
        QFETCH(QString, targetParent);
        QFETCH(QByteArray, targetName);
        QFETCH(QString, landsAt);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        makeTree(h, Storage, {"sub/x.txt", "dir/"});
        const auto entry = node(Storage + "sub\\", "x.txt");
        const auto target = node(targetParent, targetName);
        // MoveNodeInto is a free function taking the two nodes and the engine; it returns true
        // only if the move succeeded.
        QVERIFY(MoveNodeInto(entry.get(), target.get(), h.eng()));
        QCOMPARE(readFile(h.pcPathOf(Storage) + landsAt), QByteArray("x.txt"));
        QVERIFY(!QFileInfo::exists(h.pcPathOf(Storage + "sub\\x.txt")));
    }

    void newFolderGoesIntoTheFolderCurrentWhenItRuns()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        makeTree(h, Storage, {"one/", "two/"});
        h.eng().CurPath = Storage + "one\\";
        // With true, the folder creation is queued. CurPath changes before the queue runs, and the
        // folder must appear in the folder that is current by then, two.
        h.eng().NewDir("n", true);
        h.eng().CurPath = Storage + "two\\";
        h.runQueue();
        QVERIFY(QFileInfo(h.pcPathOf(Storage + "two\\n")).isDir());
        QVERIFY(!QFileInfo::exists(h.pcPathOf(Storage + "one\\n")));
        // Only one folder change is reported, for two, the folder where n was made.
        QCOMPARE(h.log(), QStringList{"dirchange:" + Storage + "two\\:1"});
    }
};

// QTEST_GUILESS_MAIN runs the tests without a GUI application. The moc include is needed because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestEngineModify)
#include "tst_eng_modify.moc"
