// The device file list: listings, order, double-click, rename in place, drops and
// the selection, against the stand-in library on a temporary phone.
#include "device/DevTypes.h"
#include "support/EngineHarness.h"
#include "support/FakeDesktopApp.h"
#include "support/TempPhone.h"
#include "ui/FileAssociationDetails.h"
#include "ui/FileListCtrl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QMimeDatabase>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTreeView>

#include <stdexcept>

namespace {
// Device root of every path in these tests, with a leading and a trailing backslash; device paths
// use backslashes throughout.
const QString Storage = QStringLiteral("\\Brontal\\");

// Every entry below root: folders as "name/", files as "name", sorted.
QStringList treeOf(const QString &root)
{
    // Sorted, so expected lists are sorted before they are compared with it.
    return FolderSnapshot(root).keys();
}

// A list on a connected phone, shown in report view, fed by the engine as the
// main window feeds it: rows hidden from a job's begin to its end.
struct ListFixture {
    // Simulated phone and engine; frm is the list under test.
    EngineHarness h;
    TFileListFrm frm;
    // One "dir:1" or "dir:0" entry per OnTreeDirChange call, in call order.
    QStringList treeNotices;

    // Returns false if the phone does not connect; callers wrap it in QVERIFY.
    bool start()
    {
        if (!h.connectAndSettle())
            return false;
        // Engine first, so the handlers below act on the engine the list uses.
        frm.SetDevEng(&h.eng());
        // Hides the rows when a job begins and shows them when it ends, which is what
        // rowsFollowTheJob checks.
        h.eng().OnJobBeginEnd = [this](bool begins, int64_t) { frm.BeginUpdate(begins); };
        frm.OnTreeDirChange = [this](const QString &dir, bool includeDir) {
            treeNotices << QStringLiteral("%1:%2").arg(dir).arg(includeDir ? 1 : 0);
        };
        // Report view, so FileListView with its header columns is the visible view.
        frm.SetViewMode(vsReport);
        frm.resize(600, 400);
        frm.show();
        // Waits until the window is exposed, so visualRect and simulated clicks use real geometry.
        return QTest::qWaitForWindowExposed(&frm);
    }

    // Makes each entry below the device folder: "name/" a folder, else a file
    // whose content is its own name.
    void make(const QString &folder, const QStringList &entries)
    {
        // Example: "d/F/" makes folder Storage+"d\F", and "d/a.txt" writes "a.txt" with content
        // "a.txt", which is 5 bytes.
        for (const QString &entry : entries) {
            if (entry.endsWith('/'))
                h.makeDeviceDir(folder + SlashToBackslash(entry.chopped(1)));
            else
                h.writeDeviceFile(folder + SlashToBackslash(entry), entry.section('/', -1).toUtf8());
        }
    }

    // Lists the folder through the engine as navigation does; callers read the rows right after
    // this call.
    void list(const QString &folder) { h.eng().GotoAdress(folder, false); }

    // Captions in the model's current row order, so they show the active sort.
    QStringList rows() const
    {
        QStringList captions;
        for (int row = 0; row < frm.RowCount(); ++row)
            captions << frm.FileListViewData(row).Caption;
        return captions;
    }

    // -1 when no row has that caption; indexOf then gives an invalid index.
    int rowOf(const QString &name) const { return int(rows().indexOf(name)); }
    QModelIndex indexOf(const QString &name) const { return frm.FileListView->model()->index(rowOf(name), 0); }

    // Replaces the selection with whole rows; an empty list leaves nothing selected.
    void select(const QStringList &names)
    {
        // The selection model that both views share.
        QItemSelectionModel *selection = frm.FileListView->selectionModel();
        selection->clearSelection();
        for (const QString &name : names)
            selection->select(indexOf(name), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Where the simulated phone keeps that device path on the PC, so tests can size files and
    // snapshot folders directly.
    QString pcPath(const QString &devicePath) const { return h.pcPathOf(devicePath); }
};
} // namespace

class TestFileList : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeDesktopApp> desk;

private slots:
    // One fake desktop serves the whole run; an error here fails at start-up, before any test.
    // doubleClick resets it per row.
    void initTestCase()
    {
        desk = std::make_unique<FakeDesktopApp>();
        QVERIFY2(desk->error().isEmpty(), qPrintable(desk->error()));
    }

    // Only the folder's own "." is left out: a folder whose name begins with "." shows, as in the tree.
    void onlyTheFoldersOwnEntryIsNotShown()
    {
        // Fresh list and phone for this test.
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage + "d\\", {".hidden/", "..twodots/", ".dotfile"});
        f.list(Storage + "d\\");
        // ".." always leads; "..twodots" is a real folder and is listed.
        QCOMPARE(f.rows(), (QStringList{"..", "..twodots", ".dotfile", ".hidden"}));
    }

    // Rows give the column clicked and the full expected order; "tied" counts leading rows sorted
    // before comparing.
    void order_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("tied"); // leading rows whose keys are equal, in any order among themselves
        QTest::newRow("name") << 0
                              << QStringList{"..", ".dot", "Zeta", "alpha.b", "big.iso", "c.zip", "d.ABC", "two.jpg"}
                              << 0;
        // Sizes ascend 1, 2, 1000, 1024, 2^31+1, 3*2^30. "two.jpg" must come before "big.iso"; a
        // signed 32-bit size would turn 2147483649 negative. The two folders tie.
        QTest::newRow("size") << 1
                              << QStringList{"..", "Zeta", ".dot", "d.ABC", "c.zip", "alpha.b", "two.jpg", "big.iso"}
                              << 2;
        QTest::newRow("type") << 2
                              << QStringList{"Zeta", "..", "d.ABC", "alpha.b", ".dot", "big.iso", "two.jpg", "c.zip"}
                              << 0;
    }
    // Each column sorts ascending; a second click sorts the same way, and the next
    // listing ends in the same order.
    void order()
    {
        QFETCH(int, column);
        QFETCH(QStringList, expected);
        QFETCH(int, tied);
        ListFixture f;
        QVERIFY(f.start());
        const QString d = Storage + "d\\";
        f.make(d, {"Zeta/"});
        // Writes the file on the PC side and sets its length with resize, so no content is
        // written.
        auto sized = [&](const QString &name, qint64 size) {
            QFile file(f.pcPath(d + name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));
        };
        sized(".dot", 1);
        sized("d.ABC", 2);
        sized("c.zip", 1000);
        sized("alpha.b", 1024);
        sized("two.jpg", (qint64(2) << 30) + 1); // beyond 32 bits signed
        sized("big.iso", qint64(3) << 30);       // sparse: no disk space taken
        // Sorts the first "tied" rows of both lists, so equal keys may come in any order.
        auto inOrder = [&] {
            QStringList rows = f.rows();
            std::sort(rows.begin(), rows.begin() + tied);
            QStringList wanted = expected;
            std::sort(wanted.begin(), wanted.begin() + tied);
            return rows == wanted;
        };
        f.list(d);

        QHeaderView *header = f.frm.FileListView->header();
        // Clicks 5 px inside the column's header section, as a user would.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(column) + 5, 5));
        QVERIFY2(inOrder(), qPrintable(f.rows().join(',')));
        // A second click on the same column must keep the ascending order, not reverse it.
        f.frm.FileListViewColumnClick(column);
        QVERIFY2(inOrder(), qPrintable(f.rows().join(',')));
        // A new listing keeps the chosen column and direction.
        f.list(d);
        QVERIFY2(inOrder(), qPrintable(f.rows().join(',')));
    }

    void nameOrder_data()
    {
        QTest::addColumn<QStringList>("names"); // as made, in this order
        QTest::addColumn<QStringList>("rows");
        const QString fullwidthA = QString(QChar(0xFF21)) + ".txt";
        const QString emoji = QString::fromUcs4(U"\U0001F600") + ".txt";
        const QString umlaut = QString(QChar(0xE4)) + ".txt";
        // Text order is UTF-16 code unit order: a character beyond U+FFFF (a
        // surrogate pair) comes before one from U+E000 to U+FFFF.
        QTest::newRow("by UTF-16 code units") << QStringList{fullwidthA, "b.txt", emoji, umlaut}
                                              << QStringList{"..", "b.txt", umlaut, emoji, fullwidthA};
        // Case is ignored: A, b, C.
        QTest::newRow("a to z without regard to case") << QStringList{"b.txt", "A.txt", "C.txt"}
                                                       << QStringList{"..", "A.txt", "b.txt", "C.txt"};
    }
    void nameOrder()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, rows);
        ListFixture f;
        QVERIFY(f.start());
        // Entries are made in the row's order, so creation order cannot decide the rows.
        f.make(Storage + "d\\", names);
        f.list(Storage + "d\\");
        QCOMPARE(f.rows(), rows);
    }

    // While a job runs the list has no rows; after it, exactly the last listing's.
    void rowsFollowTheJob()
    {
        ListFixture f;
        QVERIFY(f.start());
        // Two folders, so listing b replaces a's rows.
        f.make(Storage, {"a/one", "a/two", "b/three"});
        f.list(Storage + "a\\");
        QCOMPARE(f.rows(), (QStringList{"..", "one", "two"}));
        // A selection that the next listing must drop.
        f.select({"one"});

        QList<int> countsDuringJob;
        // The list's own entry handler, kept so entries still reach the list; the wrapper calls
        // it, then samples the row count.
        const TGetFileEvent listHandler = f.h.eng().OnSearchFile;
        f.h.eng().OnSearchFile = [&](const QString &parent, TSearchData data) {
            listHandler(parent, data);
            countsDuringJob << f.frm.RowCount();
        };
        f.list(Storage + "b\\");

        // At least one entry arrived during the job, and each time the list showed no rows.
        QVERIFY(!countsDuringJob.isEmpty());
        QCOMPARE(countsDuringJob, QList<int>(countsDuringJob.size(), 0));
        QCOMPARE(f.rows(), (QStringList{"..", "three"}));
        // The earlier selection is gone after the new listing.
        QVERIFY(!f.frm.selected);
        // Row 0 is "..", so row 1 is "three", whose node gives its full device path.
        QCOMPARE(NodeFullPath(f.frm.GetNodeData(1)), Storage + "b\\three");

        // A clear that arrives before a job (as a search sends it) takes the rows with the entries.
        f.frm.OnGetFile(QString(), TSearchData());
        // No rows and no node left, not even "..".
        QCOMPARE(f.frm.RowCount(), 0);
        QCOMPARE(f.frm.GetNodeData(0), nullptr);
    }

    // A row that cannot be filled in keeps its name; the others are complete.
    void rowDataSurvivesAFailingCache()
    {
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage + "d\\", {"x.bad", "y.txt"});
        // The desktop Fetch the list's cache already has; the wrapper fails only for ".BAD".
        const auto desktop = f.frm.Details()->Fetch;
        f.frm.Details()->Fetch = [desktop](const QString &ext, int32_t flags) {
            if (ext == ".BAD")
                throw std::runtime_error("no answer");
            return desktop(ext, flags);
        };
        f.list(Storage + "d\\");
        // Rows are found by caption, since sort order decides their positions.
        const TFileListFrm::TRowData bad = f.frm.FileListViewData(f.rowOf("x.bad"));
        const TFileListFrm::TRowData good = f.frm.FileListViewData(f.rowOf("y.txt"));
        QCOMPARE(bad.Caption, QString("x.bad"));
        // -1: the row has no icon element.
        QCOMPARE(bad.ImageIndex, -1);
        QVERIFY(good.ImageIndex >= 0);
        // The good row's type equals the desktop's answer for ".TXT" with file flags 128.
        QCOMPARE(good.TypeText, desktop(".TXT", 128).TypeName);
        // The failed fetch left the cache's parallel lists in step.
        QCOMPARE(f.frm.Details()->Extensions().size(), f.frm.Details()->Descriptions().size());
    }

    void doubleClick_data()
    {
        QTest::addColumn<QStringList>("selectedRows");
        QTest::addColumn<QString>("expected"); // "goto:<path>", "open:<pc name>" or "nothing"
        // Double-clicking a folder queues a goto to its full path.
        QTest::newRow("folder") << QStringList{"F"} << "goto:" + Storage + "d\\F";
        // ".." in d goes to the parent, the storage folder.
        QTest::newRow("dot dot") << QStringList{".."} << "goto:" + Storage;
        // A file opens on the PC; the fake desktop records the launch.
        QTest::newRow("file") << QStringList{QString("doc") + FakeDesktopApp::EditableExtension}
                              << QString("open:doc") + FakeDesktopApp::EditableExtension;
        // The document is selected first, yet the folder is gone to.
        QTest::newRow("first selected row wins")
            << QStringList{QString("doc") + FakeDesktopApp::EditableExtension, "F"} << "goto:" + Storage + "d\\F";
        QTest::newRow("nothing selected") << QStringList{} << "nothing";
        QTest::newRow("a folder whose name begins with two dots") << QStringList{"..twodots"}
                                                                  << "goto:" + Storage + "d\\..twodots";
    }
    void doubleClick()
    {
        QFETCH(QStringList, selectedRows);
        QFETCH(QString, expected);
        ListFixture f;
        QVERIFY(f.start());
        desk->reset();
        const QString doc = QString("doc") + FakeDesktopApp::EditableExtension;
        f.make(Storage + "d\\", {"F/", "..twodots/", doc});
        f.list(Storage + "d\\");
        f.select(selectedRows);

        // With one row, a real click then a double-click at the row's centre.
        if (selectedRows.size() == 1) {
            QWidget *viewport = f.frm.FileListView->viewport();
            const QPoint at = f.frm.FileListView->visualRect(f.indexOf(selectedRows.first())).center();
            QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
            QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
        } else {
            // A mouse press would select the clicked row alone.
            f.frm.FileListViewDblClick();
        }

        QString outcome = "nothing";
        // A goto shows as the last queued task; std::get throws if its parameter holds another
        // alternative.
        if (!f.h.queue().TaskList().empty()) {
            const TTask &task = *f.h.queue().TaskList().back();
            outcome = "goto:" + std::get<TGotoAddressParam>(task.PPara).Address;
        } else if (!desk->launches().isEmpty()) {
            outcome = "open:" + QFileInfo(desk->launches().first().last()).fileName();
        }
        QCOMPARE(outcome, expected);
    }

    // Rows give the row renamed, the text typed, the caption shown afterwards, the tree under the
    // storage folder, and the messages shown.
    void rename_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("phoneAfter");
        QTest::addColumn<QStringList>("messages");
        // The tree when a rename is refused.
        const QStringList untouched{"d/", "d/<b>x<i>", "d/a.txt", "d/b.txt", "d/F/"};
        QTest::newRow("file") << "a.txt" << "z.txt" << "z.txt"
                              << QStringList{"d/", "d/<b>x<i>", "d/F/", "d/b.txt", "d/z.txt"} << QStringList{};
        QTest::newRow("folder") << "F" << "G" << "G"
                                << QStringList{"d/", "d/<b>x<i>", "d/G/", "d/a.txt", "d/b.txt"} << QStringList{};
        // The target name exists, so the caption stays and the message quotes both names as plain
        // text.
        QTest::newRow("name taken") << "<b>x<i>" << "b.txt" << "<b>x<i>" << untouched
                                    << QStringList{"Can not rename <b>x<i> to b.txt."};
        QTest::newRow("invalid character") << "a.txt" << "a:b" << "a.txt" << untouched
                                           << QStringList{"Invalide char \\,/,:,*,?,<,>,|"};
        // 260 single-byte characters exceed the 259-byte limit.
        QTest::newRow("260 bytes") << "a.txt" << QString(260, 'n') << "a.txt" << untouched
                                   << QStringList{"Can not rename a.txt: a name may hold at most 259 bytes."};
        // The PC file system behind the simulated phone holds at most 255 bytes.
        QTest::newRow("255 bytes in 2-byte characters") << "a.txt" << QString(127, QChar(0xE4)) + "n"
                                                        << QString(127, QChar(0xE4)) + "n"
                                                        << QStringList{"d/", "d/" + QString(127, QChar(0xE4)) + "n",
                                                                       "d/<b>x<i>", "d/F/", "d/b.txt"}
                                                        << QStringList{};
    }
    // Renaming through the view's own editor.
    void rename()
    {
        QFETCH(QString, row);
        QFETCH(QString, newName);
        QFETCH(QString, shown);
        QFETCH(QStringList, phoneAfter);
        QFETCH(QStringList, messages);
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage, {"d/a.txt", "d/b.txt", "d/<b>x<i>", "d/F/"});
        f.list(Storage + "d\\");
        // Taken before editing; the renamed caption is expected at this same row.
        const int index = f.rowOf(row);

        // Opens the view's own editor; it is found as a QLineEdit child of the viewport.
        f.frm.FileListView->edit(f.indexOf(row));
        auto *editor = f.frm.FileListView->viewport()->findChild<QLineEdit *>();
        QVERIFY(editor);
        editor->setText(newName);
        QTest::keyClick(editor, Qt::Key_Return);
        // Waits until the editor is gone, that is, until the commit has been handled.
        QTRY_VERIFY(!f.frm.FileListView->viewport()->findChild<QLineEdit *>());

        QCOMPARE(f.frm.FileListViewData(index).Caption, shown);
        // The storage folder also holds this file; the list is sorted to match the snapshot.
        phoneAfter << "DoubleClickMe.txt";
        phoneAfter.sort();
        QCOMPARE(treeOf(f.pcPath(Storage)), phoneAfter);
        QStringList shownMessages;
        // Texts of the messages the harness collected, in order.
        for (const TMessageRequest &m : f.h.messages)
            shownMessages << m.text;
        QCOMPARE(shownMessages, messages);
    }

    // A search result is renamed in its own folder, not in the current one.
    void renameSearchResult()
    {
        ListFixture f;
        QVERIFY(f.start());
        // Three files named "a.txt" in different folders.
        f.make(Storage, {"a.txt", "s1/a.txt", "s2/a.txt"});
        f.list(Storage);
        f.h.eng().Search(Storage, "a.txt", false);
        // Finds the search result whose parent is s2; the loop keeps the last match.
        int row = -1;
        for (int i = 0; i < f.frm.RowCount(); ++i)
            if (f.frm.GetNodeData(i)->ParentPath == Storage + "s2\\")
                row = i;
        QVERIFY(row >= 0);

        QString S = "z.txt";
        // The edit handler takes S as a variable.
        f.frm.FileListViewEdited(row, S);

        QCOMPARE(f.frm.FileListViewData(row).Caption, QString("z.txt"));
        // Only s2's copy changed; the storage folder's own "a.txt" is untouched.
        QCOMPARE(treeOf(f.pcPath(Storage)),
                 (QStringList{"DoubleClickMe.txt", "a.txt", "s1/", "s1/a.txt", "s2/", "s2/z.txt"}));
    }

    // Rows give the listed folder, the rows dragged, the drop row ("" for empty space), the tree
    // after, the tree notices and the messages.
    void drop_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("dragged");
        QTest::addColumn<QString>("onto"); // a row's name, or "" for empty space
        QTest::addColumn<QStringList>("phoneAfter");
        QTest::addColumn<QStringList>("treeNotices");
        QTest::addColumn<QStringList>("messages");
        const QString d = Storage + "d\\";
        const QStringList untouched{"d/", "d/F/", "d/x.txt", "d/y.txt"};
        // ".." is dragged too, but only the two files move; the tree is told F changed.
        QTest::newRow("onto a folder") << d << QStringList{"..", "x.txt", "y.txt"} << "F"
                                       << QStringList{"d/", "d/F/", "d/F/x.txt", "d/F/y.txt"}
                                       << QStringList{d + "F:1"} << QStringList{};
        // The folder is skipped as its own target; x.txt still moves.
        QTest::newRow("folder onto itself") << d << QStringList{"F", "x.txt"} << "F"
                                            << QStringList{"d/", "d/F/", "d/F/x.txt", "d/y.txt"}
                                            << QStringList{d + "F:1"} << QStringList{};
        // A file is no target, so nothing moves.
        QTest::newRow("onto a file") << d << QStringList{"y.txt"} << "x.txt" << untouched << QStringList{}
                                     << QStringList{};
        QTest::newRow("onto empty space") << d << QStringList{"x.txt"} << "" << untouched << QStringList{}
                                          << QStringList{};
        // x.txt and F move up into the storage folder; the notice names it without its trailing
        // backslash.
        QTest::newRow("onto dot dot") << d << QStringList{"x.txt", "F"} << ".."
                                      << QStringList{"F/", "d/", "d/y.txt", "x.txt"} << QStringList{"\\Brontal:1"}
                                      << QStringList{};
        // ".." of the storage folder is no target.
        QTest::newRow("onto dot dot of the storage folder")
            << Storage << QStringList{"d"} << ".." << untouched << QStringList{} << QStringList{};
        // x.txt exists in F, so it stays while y.txt moves; the message names the folder and the
        // file.
        QTest::newRow("a name taken in the target") << d << QStringList{"x.txt", "y.txt"} << "F"
                                                    << QStringList{"d/", "d/F/", "d/F/x.txt", "d/F/y.txt", "d/x.txt"}
                                                    << QStringList{d + "F:1"}
                                                    << QStringList{"Can not move into \\d\\F:\nx.txt"};
    }
    void drop()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, dragged);
        QFETCH(QString, onto);
        QFETCH(QStringList, phoneAfter);
        QFETCH(QStringList, treeNotices);
        QFETCH(QStringList, messages);
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage, {"d/x.txt", "d/y.txt", "d/F/"});
        // Only this row needs the clashing file.
        if (QTest::currentDataTag() == QByteArray("a name taken in the target"))
            f.make(Storage, {"d/F/x.txt"});
        f.list(folder);
        f.select(dragged);

        QTreeView *view = f.frm.FileListView;
        // Empty space: 10 px in and 5 px above the bottom of the viewport, below the last row.
        const QPoint at = onto.isEmpty() ? QPoint(10, view->viewport()->height() - 5)
                                         : view->visualRect(f.indexOf(onto)).center();
        // The rows' drag data as the model makes it; the unique_ptr owns it, because QDropEvent
        // does not.
        std::unique_ptr<QMimeData> rows(view->model()->mimeData(view->selectionModel()->selectedIndexes()));
        QDropEvent drop(QPointF(at), Qt::MoveAction, rows.get(), Qt::LeftButton, {}, QEvent::Drop);
        // Calls the handler directly, without a real drag.
        f.frm.FileListViewDragDrop(&drop);

        phoneAfter << "DoubleClickMe.txt";
        phoneAfter.sort();
        QCOMPARE(treeOf(f.pcPath(Storage)), phoneAfter);
        QCOMPARE(f.treeNotices, treeNotices);
        QStringList shownMessages;
        for (const TMessageRequest &m : f.h.messages)
            shownMessages << m.text;
        QCOMPARE(shownMessages, messages);
    }

    // The list's rows carry "<process id>:<view address>"; a payload from another process, another
    // view or another format is rejected.
    void dragOver_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QByteArray>("payload"); // %pid and %view are replaced
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the list's rows") << QByteArray("application/x-brontal-list-rows") << QByteArray("%pid:%view")
                                         << true;
        QTest::newRow("another process") << QByteArray("application/x-brontal-list-rows") << QByteArray("1:%view")
                                         << false;
        QTest::newRow("another object") << QByteArray("application/x-brontal-list-rows") << QByteArray("%pid:16")
                                        << false;
        QTest::newRow("files of the desktop") << QByteArray("text/uri-list") << QByteArray("file:///etc/passwd")
                                              << false;
    }
    // Rows of another source are neither accepted nor dropped.
    void dragOver()
    {
        QFETCH(QByteArray, format);
        QFETCH(QByteArray, payload);
        QFETCH(bool, accepted);
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage, {"d/x.txt", "d/F/"});
        f.list(Storage + "d\\");
        f.select({"x.txt"});
        QTreeView *view = f.frm.FileListView;
        // Fills in this process's id and the view's address as decimal numbers.
        payload.replace("%pid", QByteArray::number(QCoreApplication::applicationPid()));
        payload.replace("%view", QByteArray::number(quintptr(view)));
        QMimeData data;
        data.setData(QString::fromLatin1(format), payload);
        const QPoint at = view->visualRect(f.indexOf("F")).center();

        QDragMoveEvent over(at, Qt::MoveAction, &data, Qt::LeftButton, {});
        // A new event starts accepted, so it is ignored first; afterwards isAccepted reflects only
        // the handler.
        over.ignore();
        f.frm.FileListViewDragOver(&over);
        QCOMPARE(over.isAccepted(), accepted);

        // The same data is also dropped: only accepted rows move x.txt into F.
        QDropEvent drop(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, {}, QEvent::Drop);
        f.frm.FileListViewDragDrop(&drop);
        const QStringList after = accepted ? QStringList{"F/", "F/x.txt"} : QStringList{"F/", "x.txt"};
        QCOMPARE(treeOf(f.pcPath(Storage + "d")), after);
    }

    // Sizes are name lengths, since each file holds its own name: x.txt and y.txt are 5, .hid is
    // 4, x2.txt is 6, and folders add 0.
    void selectFiles_data()
    {
        QTest::addColumn<QString>("folder"); // listed, or "search:<key>" from the storage folder
        QTest::addColumn<QStringList>("selectedRows");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("basepath");
        QTest::addColumn<qint64>("total");
        const QString d = Storage + "d\\";
        // Folders get a trailing backslash; the base is the listed folder.
        QTest::newRow("folders and files") << d << QStringList{"F", "x.txt", "y.txt"}
                                           << QStringList{"keep", d + "F\\", d + "x.txt", d + "y.txt"} << d
                                           << qint64(5 + 5);
        // ".." alone yields no files, but the base is still set.
        QTest::newRow("the .. row only") << d << QStringList{".."} << QStringList{"keep"} << d << qint64(0);
        QTest::newRow("a name that begins with a dot") << d << QStringList{"..", ".hid"}
                                                       << QStringList{"keep", d + ".hid"} << d << qint64(4);
        QTest::newRow("dot rows among others") << d << QStringList{"..", ".hid", "x.txt"}
                                               << QStringList{"keep", d + ".hid", d + "x.txt"} << d << qint64(4 + 5);
        // With nothing selected the list and the base stay as they were.
        QTest::newRow("nothing selected") << d << QStringList{} << QStringList{"keep"} << "old" << qint64(0);
        // Results in d and in e share the storage folder as their base.
        QTest::newRow("search results in several folders")
            << "search:x" << QStringList{"x.txt", "xx", "x2.txt"}
            << QStringList{"keep", Storage + "e\\xx\\", d + "x.txt", d + "F\\x2.txt"} << Storage << qint64(5 + 6);
        QTest::newRow("search results in a folder and below")
            << "search:x" << QStringList{"x.txt", "x2.txt"} << QStringList{"keep", d + "x.txt", d + "F\\x2.txt"}
            << d << qint64(5 + 6);
    }
    void selectFiles()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, selectedRows);
        QFETCH(QStringList, files);
        QFETCH(QString, basepath);
        QFETCH(qint64, total);
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage, {"d/x.txt", "d/y.txt", "d/.hid", "d/F/x2.txt", "e/xx/"});
        if (folder.startsWith("search:")) {
            f.list(Storage);
            f.h.eng().Search(Storage, folder.mid(7), false);
        } else {
            f.list(folder);
        }
        f.select(selectedRows);

        // The list starts with "keep", which must remain: files are appended.
        QStringList got{"keep"};
        QString base = "old";
        QCOMPARE(qint64(f.frm.GetSelectFiles(got, base)), total);
        QCOMPARE(got, files);
        QCOMPARE(base, basepath);
    }

    void newFolderName_data()
    {
        QTest::addColumn<QStringList>("entries"); // nothing listed when empty
        QTest::addColumn<QString>("expected");
        // Nothing is listed, so the name is empty.
        QTest::newRow("no rows") << QStringList{} << "";
        // "New folder" and "New folder1" are taken, so the next number, 2, is chosen.
        QTest::newRow("two taken") << QStringList{"d/New folder/", "d/New folder1/"} << "New folder2";
        // "new folder" differs in case, so "New folder" is free.
        QTest::newRow("case counts") << QStringList{"d/new folder/"} << "New folder";
        QTest::newRow("a file takes the name") << QStringList{"d/New folder"} << "New folder1";
    }
    void newFolderName()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, expected);
        ListFixture f;
        QVERIFY(f.start());
        if (!entries.isEmpty()) {
            f.make(Storage, entries);
            f.list(Storage + "d\\");
        }
        QCOMPARE(f.frm.CreateNewFolderName("New folder"), expected);
    }

    // "lines" is the most lines allowed, and "whole" says whether the full name must fit.
    void iconCaption_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("lines");    // lines the caption may take
        QTest::addColumn<bool>("whole");   // the whole name is shown
        QTest::newRow("short") << "a.txt" << 2 << true;
        QTest::newRow("words") << "Holiday photos" << 2 << true;
        QTest::newRow("one long word") << "IMG_20231204_153012.JPG" << 2 << true;
        QTest::newRow("too long") << "Quarterly report final version 2 (copy).docx" << 2 << false;
        QTest::newRow("too long for one line") << "IMG_20231204_153012.JPG" << 1 << false;
        QTest::newRow("markup") << "<b>x</b> and a very long tail of words to cut.pdf" << 2 << false;
    }
    // Under its icon a name is broken inside a word where needed; a name too long
    // for the cell keeps its beginning and its end.
    void iconCaption()
    {
        QFETCH(QString, name);
        QFETCH(int, lines);
        QFETCH(bool, whole);
        QFont font;
        font.setPixelSize(11);
        const QFontMetrics metrics(font);
        // A cell as wide as "IMG_20231204_" plus 2 px, so that name fits on two lines but not on
        // one.
        const int width = metrics.horizontalAdvance(QStringLiteral("IMG_20231204_")) + 2;

        const QString caption = IconCaption(name, font, width, lines);
        // Lines are separated by U+2028.
        const QStringList shown = caption.split(QChar::LineSeparator);
        QVERIFY2(shown.size() <= lines, qPrintable(shown.join('|')));
        for (const QString &line : shown)
            QVERIFY2(metrics.horizontalAdvance(line) <= width, qPrintable(line));
        if (whole) {
            QCOMPARE(shown.join(QString()), name);
        } else {
            // A cut caption shows U+2026; the text before it must begin the name, and the
            // non-empty text after it on the last line must end it.
            QVERIFY2(caption.contains(QChar(0x2026)), qPrintable(caption));
            QVERIFY2(name.startsWith(shown.first().section(QChar(0x2026), 0, 0)), qPrintable(caption));
            QVERIFY2(name.endsWith(shown.last().section(QChar(0x2026), -1)), qPrintable(caption));
            QVERIFY(!shown.last().section(QChar(0x2026), -1).isEmpty());
        }
    }

    // Width is the advance of "fits" plus 1 px, so exactly that prefix fits on one line.
    void iconCaptionBreaksAtWords_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fits"); // the most of the name that one line holds
        QTest::addColumn<QStringList>("lines");
        // "DoubleClickMe.t" fits, but the break goes before ".txt".
        QTest::newRow("before the extension") << "DoubleClickMe.txt" << "DoubleClickMe.t"
                                              << QStringList{"DoubleClickMe", ".txt"};
        QTest::newRow("before the dot, not after") << "presentation.odp" << "presentation.o"
                                                   << QStringList{"presentation", ".odp"};
        QTest::newRow("after a space") << "Holiday photos" << "Holiday ph" << QStringList{"Holiday ", "photos"};
        QTest::newRow("one word: inside it") << "IMG_20231204_153012.JPG" << "IMG_20231204_"
                                             << QStringList{"IMG_20231204_", "153012.JPG"};
        // The last space in the line wins: "a b c " then "dddddd".
        QTest::newRow("last boundary of the line") << "a b c dddddd" << "a b c dd"
                                                   << QStringList{"a b c ", "dddddd"};
    }
    // A name is broken between words, or before the dot of an extension, where the
    // line holds such a place, and inside a word only where it holds none.
    void iconCaptionBreaksAtWords()
    {
        QFETCH(QString, name);
        QFETCH(QString, fits);
        QFETCH(QStringList, lines);
        QFont font;
        font.setPixelSize(11);
        const int width = QFontMetrics(font).horizontalAdvance(fits) + 1;
        QCOMPARE(IconCaption(name, font, width, 3).split(QChar::LineSeparator), lines);
    }

    // A 120-character name is shown whole in its tip.
    void toolTips_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("nameTip");
        const QString longName = QString(120, u'x') + QStringLiteral(" end.txt");
        QTest::newRow("long") << longName << longName;
        // "\n" and "\r\n" each become one U+21B5 mark.
        QTest::newRow("line break") << "two\nlines.txt" << "two\u21B5lines.txt";
        QTest::newRow("carriage return and line feed") << "a\r\nb.txt" << "a\u21B5b.txt";
        // Markup must come through as literal text.
        QTest::newRow("markup") << "<b>bold<b> &amp;.txt" << "<b>bold<b> &amp;.txt";
    }
    // The whole name, its line breaks shown as a mark, and the whole type are the
    // tool tips of the name and type cells, in both views.
    void toolTips()
    {
        QFETCH(QString, name);
        QFETCH(QString, nameTip);
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage, {"d/" + name});
        f.list(Storage + "d\\");
        const int row = f.rows().indexOf(name);
        QVERIFY2(row >= 0, qPrintable(f.rows().join('|')));
        // The .txt type name as the desktop gives it.
        const QString type = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.txt"), QMimeDatabase::MatchExtension).comment();
        // Reads the tip as HTML and converts it to plain text, so a name shows its markup only if
        // the tip escapes it.
        const auto tip = [&](QAbstractItemView *view, int column) {
            const QVariant html = view->model()->index(row, column).data(Qt::ToolTipRole);
            return QTextDocumentFragment::fromHtml(html.toString()).toPlainText();
        };
        QCOMPARE(tip(f.frm.FileListView, 0), nameTip);
        QCOMPARE(tip(f.frm.FileIconView, 0), nameTip);
        QCOMPARE(tip(f.frm.FileListView, 2), type);
        // The size column has no tip.
        QCOMPARE(tip(f.frm.FileListView, 1), QString());
    }

    // Every item of the icon view has its whole cell for its name, however short
    // the first row's name is.
    void iconViewItemsTakeTheirCell()
    {
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage, {"d/IMG_0001.HEIC", "d/Screenshot 1.png"});
        f.list(Storage + "d\\");
        // Switches to the icon view after the rows exist.
        f.frm.SetViewMode(vsIcon);
        // Lets the icon view lay out its items before measuring them.
        QCoreApplication::processEvents();
        QListView *view = f.frm.FileIconView;
        // ".." has the shortest name and comes first.
        QCOMPARE(f.rows().first(), QString(".."));
        const int needed = view->fontMetrics().horizontalAdvance(QStringLiteral("IMG_0001.HEIC"));
        // Every item's rect must be wider than the longest name.
        for (int row = 0; row < f.frm.RowCount(); ++row)
            QVERIFY2(view->visualRect(view->model()->index(row, 0)).width() > needed, qPrintable(f.rows()[row]));
    }

    // The main window's two view buttons switch views that share rows and selection.
    void viewsShareTheSelection()
    {
        ListFixture f;
        QVERIFY(f.start());
        f.make(Storage, {"d/x.txt", "d/y.txt"});
        f.list(Storage + "d\\");
        QList<bool> notices;
        // Records each selection notice.
        f.frm.OnSelect = [&](bool selected) { notices << selected; };
        f.select({"y.txt"});
        f.frm.SetViewMode(vsIcon);
        QCOMPARE(f.frm.ViewMode(), vsIcon);
        QVERIFY(f.frm.FileIconView->isVisible());
        // The row selected in the report view stays selected in the icon view.
        QVERIFY(f.frm.FileIconView->selectionModel()->isRowSelected(f.rowOf("y.txt"), QModelIndex()));
        QVERIFY(f.frm.IsFileListView(f.frm.FileIconView));
        // The form itself is not one of its views.
        QVERIFY(!f.frm.IsFileListView(&f.frm));
        QCOMPARE(notices.last(), true);
        QVERIFY(f.frm.selected);
    }
};

// Creates the application, which the widgets need, and runs every private slot.
QTEST_MAIN(TestFileList)
#include "tst_filelist.moc"
