// The device folder tree against the real libkestrix.so on temporary phone folders,
// with the task queue ticked by hand and drags delivered as synthetic drop events.
#include "device/DeviceLib.h"
#include "support/EngineHarness.h"
#include "ui/FileListCtrl.h"
#include "ui/uTreeListFrm.h"

#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QMimeData>
#include <QScopeGuard>
#include <QUrl>
#include <QTest>
#include <algorithm>
#include <cstring>

namespace {
// The text that StateTextEntry hands out. Tests change it to steer what the tree's state poll
// reads.
QByteArray libraryState; // what the library's state entry answers in these tests

// Installed as DeviceEntries.iGetStateText. qstrncpy cuts libraryState to fit bufferSize, counting
// its terminating zero, and the entry always reports 0.
int32_t StateTextEntry(char *buffer, int32_t bufferSize)
{
    qstrncpy(buffer, libraryState.constData(), size_t(bufferSize));
    return 0;
}

const QString Storage = QStringLiteral("\\Brontal\\");
// The root's caption when no phone is there and the library gives no state text.
const QString Prompt = QStringLiteral("Please connect iPhone ...");

// A tree as text: caption, "*" when its children are loaded, children sorted in brackets.
QString dump(const QTreeWidgetItem *node)
{
    // Example: a root whose children A (loaded, with child x) and B (not loaded) gives
    // "Root*[A*[x],B]". The children are sorted, so view order does not matter.
    QString text = node->text(0);
    // Nodes without node data are shown without a star, and are never dereferenced.
    if (const PNodeInfo data = NodeData(node); data && data->Clicked)
        text += QLatin1Char('*');
    if (node->childCount() == 0)
        return text;
    QStringList children;
    for (int i = 0; i < node->childCount(); ++i)
        children << dump(node->child(i));
    children.sort();
    return text + QLatin1Char('[') + children.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Returns the first child with that exact caption, or null when there is none.
QTreeWidgetItem *childNamed(const QTreeWidgetItem *node, const QString &caption)
{
    for (int i = 0; i < node->childCount(); ++i)
        if (node->child(i)->text(0) == caption)
            return node->child(i);
    return nullptr;
}

// The node at a slash-separated caption path below the root ("" is the root).
QTreeWidgetItem *nodeAt(const TTreeListFrm &tree, const QString &captions)
{
    QTreeWidgetItem *node = tree.RootNode();
    // Once a caption is not found, node stays null for the rest of the path. So "A/x" with no A
    // gives null rather than a crash.
    for (const QString &caption : captions.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        node = node ? childNamed(node, caption) : nullptr;
    return node;
}

// The texts of the messages shown so far.
QStringList shownTexts(const EngineHarness &h)
{
    QStringList texts;
    for (const TMessageRequest &m : h.messages)
        texts << m.text;
    return texts;
}

// Collects the addresses of the queued tasks that carry a TGotoAddressParam, in TaskList order.
// Other kinds of task are passed over.
QStringList queuedVisits(EngineHarness &h)
{
    QStringList visits;
    for (const auto &task : h.queue().TaskList())
        if (const auto *visit = std::get_if<TGotoAddressParam>(&task->PPara))
            visits << visit->Address;
    return visits;
}

// Entries below a PC folder, by relative path, sorted; folders only unless `files`.
QStringList entriesBelow(const QString &folder, bool files)
{
    QStringList entries;
    // Subdirectories makes the walk recursive, and NoDotAndDotDot drops "." and "..". The paths
    // come back slash-separated, as in "C/B".
    QDirIterator it(folder, (files ? QDir::AllEntries : QDir::Dirs) | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(folder).relativeFilePath(it.next());
    // Sorting makes the comparison independent of the order in which the file system lists
    // entries.
    entries.sort();
    return entries;
}
QStringList foldersBelow(const QString &folder)
{
    return entriesBelow(folder, false);
}

// Rows without node data are skipped. The first row whose find-data name matches wins, and -1
// means no such row.
int rowNamed(const TFileListFrm &list, const QString &name)
{
    for (int row = 0; row < list.RowCount(); ++row)
        if (const PNodeInfo entry = list.GetNodeData(row); entry && FindDataName(entry->FIND_DATA) == name)
            return row;
    return -1;
}

// Fills record and returns search data that points into it, so record must outlive every use. The
// zeroing by memset keeps the copied UTF-8 name terminated, because memcpy copies no terminator.
TSearchData entry(WIN32_FIND_DATA &record, const QString &name, int32_t attr)
{
    std::memset(&record, 0, sizeof record);
    record.dwFileAttributes = uint32_t(attr);
    const QByteArray bytes = name.toUtf8();
    std::memcpy(record.cFileName, bytes.constData(), size_t(bytes.size()));
    TSearchData data;
    data.iData = &record;
    data.Name = name;
    data.Attr = attr;
    data.Dev = true;
    return data;
}

// The tree bound to an engine on a temporary phone, as the main window binds them.
class TreeFixture {
public:
    // Starts the tree as disconnected, then binds it to the engine and forwards the engine's
    // connection changes. It is shown at a fixed size so the node rectangles that pointOf and
    // emptySpace use are laid out.
    explicit TreeFixture(EngineHarness::Options options = {}) : h(options)
    {
        tree.OnConnected(false);
        tree.SetDevEng(&h.eng());
        h.eng().OnConnected = [this](bool connected) { tree.OnConnected(connected); };
        tree.resize(341, 493);
        tree.show();
    }
    // h is declared before tree and so is destroyed after it. Clearing the callback stops h's
    // engine from calling into a tree that is already gone.
    ~TreeFixture() { h.eng().OnConnected = nullptr; }

    // Waits for the phone, makes the given folders (relative to the storage folder,
    // "/" separated; a name with a "." extension is a file), and runs the first visit.
    bool arrive(const QStringList &entries = {})
    {
        // Returns false when the phone never connects, and callers wrap this in QVERIFY. The
        // entries are made before runQueue so the first visit already lists them.
        if (!h.waitForConnection(true))
            return false;
        make(entries);
        h.runQueue();
        return true;
    }
    // Paths are joined to RootDir with "/" turned into "\". Only names ending in ".txt" become
    // one-byte files; any other name, "dots." included, becomes a folder.
    void make(const QStringList &entries)
    {
        for (const QString &e : entries) {
            const QString devicePath = RootDir + QString(e).replace(QLatin1Char('/'), QLatin1Char('\\'));
            if (e.endsWith(QLatin1String(".txt")))
                h.writeDeviceFile(devicePath, "x");
            else
                h.makeDeviceDir(devicePath);
        }
    }
    // The PC folder that mirrors the phone's storage folder, so tests can change the phone behind
    // the engine's back.
    QString storageDir() const { return h.pcPathOf(RootDir); }

    // Clicks a node, and runs the visit that it queues.
    void select(QTreeWidgetItem *node)
    {
        QVERIFY(node);
        // A real click on the node's centre, so the selection goes through the view's own mouse
        // handling and queues the visit as a user's click would.
        QTest::mouseClick(tree.TreeView->viewport(), Qt::LeftButton, {}, pointOf(node));
        QVERIFY(node->isSelected());
        h.runQueue();
    }

    QPoint pointOf(const QTreeWidgetItem *node) const { return tree.TreeView->visualItemRect(node).center(); }
    // A point 4 pixels above the viewport's bottom, in its middle. It lies below every node only
    // while the nodes fill less than the 493-pixel-high window.
    QPoint emptySpace() const
    {
        const QWidget *viewport = tree.TreeView->viewport();
        return QPoint(viewport->width() / 2, viewport->height() - 4);
    }

    // What a drag of the tree's selected node carries.
    std::unique_ptr<QMimeData> treeDragData() const
    {
        // mimeData returns a new object that the caller owns, so it is wrapped at once.
        return std::unique_ptr<QMimeData>(
            tree.TreeView->model()->mimeData(tree.TreeView->selectionModel()->selectedIndexes()));
    }

    // A drag that carries `data` to `pos`, delivered the way Qt delivers one: an enter,
    // a move, and for a drop the drop itself; each step only when the one before was
    // taken. `last` is the final step; whether the tree took it. A synthetic event has
    // no source: the drag data names the view that it comes from.
    bool sendDrag(QEvent::Type last, const QMimeData *data, const QPoint &pos)
    {
        QWidget *viewport = tree.TreeView->viewport();
        const auto deliver = [&](QDropEvent &event) {
            QCoreApplication::sendEvent(viewport, &event);
            return event.isAccepted();
        };
        // The enter is always sent. Each later step is sent only if the one before it was
        // accepted.
        QDragEnterEvent enter(pos, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        bool taken = deliver(enter);
        if (taken && last != QEvent::DragEnter) {
            QDragMoveEvent move(pos, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
            taken = deliver(move);
            if (taken && last == QEvent::Drop) {
                QDropEvent drop(QPointF(pos), Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
                return deliver(drop);
            }
        }
        // Ends the drag on every path that does not reach the drop, so the view is left outside a
        // drag for the next step.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(viewport, &leave);
        return taken;
    }
    EngineHarness h;
    TTreeListFrm tree;
};
} // namespace

// Drives the tree through arrival, removal, listings, folder changes and drags, and compares the
// dump of the tree, the phone's folders, the queued visits and the messages shown.
class TestTreeList : public QObject {
    Q_OBJECT
private slots:
    void withoutPhoneTheTreeShowsTheConnectPrompt()
    {
        TreeFixture f({.phonePresent = false});
        QCoreApplication::processEvents();
        // Without a phone the tree holds only the collapsed prompt root, whose path is "\". There
        // is no receiving node.
        QCOMPARE(f.tree.TreeView->topLevelItemCount(), 1);
        const QTreeWidgetItem *root = f.tree.RootNode();
        QCOMPARE(root->text(0), Prompt);
        QCOMPARE(static_cast<const TTreeNode *>(root)->ImageIndex(), int(TTreeListFrm::imgDeviceRoot));
        QVERIFY(!root->isExpanded());
        QCOMPARE(root->childCount(), 0);
        QCOMPARE(NodeFullPath(NodeData(root)), QStringLiteral("\\"));
        QVERIFY(!f.tree.PNode);
        // The selected picture is image 0 for every node.
        const QIcon icon = root->icon(0);
        // The selected state of the root's icon uses the shared selected picture, while its normal
        // state keeps the device-root picture.
        QCOMPARE(icon.pixmap(16, 16, QIcon::Selected).toImage(),
                 f.tree.TreeListImageList[TTreeListFrm::imgSelected].pixmap(16, 16).toImage());
        QCOMPARE(icon.pixmap(16, 16, QIcon::Normal).toImage(),
                 f.tree.TreeListImageList[TTreeListFrm::imgDeviceRoot].pixmap(16, 16).toImage());
    }

    // Without a phone the root says what the library waits for, as it changes; the
    // connect prompt when it says nothing; the storage folder once a phone is there.
    void theLibrarysStateTakesThePromptsPlace_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QString>("caption");
        QTest::newRow("waits for Trust") << QByteArray("Unlock the iPhone and tap Trust")
                                         << "Unlock the iPhone and tap Trust";
        QTest::newRow("no daemon") << QByteArray("usbmuxd is not running: start it (nothing answers on /run/x)")
                                   << "usbmuxd is not running: start it (nothing answers on /run/x)";
        QTest::newRow("nothing to say") << QByteArray() << Prompt;
    }
    void theLibrarysStateTakesThePromptsPlace()
    {
        QFETCH(QByteArray, state);
        QFETCH(QString, caption);
        TreeFixture f({.phonePresent = false});
        // OnConnected(false) reads the state text at once, so the caption already shows
        // "Connecting" before any poll.
        libraryState = "Connecting";
        DeviceEntries.iGetStateText = StateTextEntry;
        // Removes the installed entry even when a check fails early, so no later test reads
        // libraryState.
        const auto forget = qScopeGuard([] { DeviceEntries.iGetStateText = nullptr; });
        f.tree.OnConnected(false);
        QCOMPARE(f.tree.RootNode()->text(0), QStringLiteral("Connecting"));

        libraryState = state;
        // QTRY_COMPARE keeps the event loop running until the caption matches or the timeout
        // passes, which gives the tree's poll time to read the new text. The tooltip keeps the raw
        // text even when the caption falls back to the prompt.
        QTRY_COMPARE(f.tree.RootNode()->text(0), caption);
        QCOMPARE(f.tree.RootNode()->toolTip(0), QString::fromUtf8(state));
        QVERIFY(!f.tree.RootNode()->isExpanded());

        // Once the phone arrives, the root becomes the loaded storage folder, and the state text
        // no longer shows.
        f.h.plugPhone();
        QVERIFY(f.arrive({"Music"}));
        QCOMPARE(dump(f.tree.RootNode()), QStringLiteral("Brontal*[Music]"));
        // The library still has its text to say, and the poll that shows it comes
        // once more: the root stays the phone's storage folder.
        f.tree.ShowDeviceState();
        QCOMPARE(dump(f.tree.RootNode()), QStringLiteral("Brontal*[Music]"));
    }

    void arrivalShowsTheFoldersOfTheStorageFolder_data()
    {
        QTest::addColumn<bool>("jailbroken");
        QTest::addColumn<QString>("caption");
        // A jailbroken phone only changes the root's caption; the folders shown stay the same.
        QTest::newRow("plain phone") << false << "Brontal";
        QTest::newRow("jailbroken phone") << true << "Brontal(Jailbroken)";
    }
    void arrivalShowsTheFoldersOfTheStorageFolder()
    {
        QFETCH(bool, jailbroken);
        QFETCH(QString, caption);
        TreeFixture f({.jailbroken = jailbroken});
        // Names are text: markup in a folder name is shown as it stands.
        QVERIFY(f.arrive({"Music", "Photos", "<font color=red>red & co", "dots.", "Music/Inner", "notes.txt", "Music/song.txt"}));
        // Only plain folders at the top become nodes. The files and "dots." get none, and Music's
        // own folder Inner waits until Music is listed.
        const QTreeWidgetItem *root = f.tree.RootNode();
        QCOMPARE(f.tree.TreeView->topLevelItemCount(), 1);
        QCOMPARE(root->text(0), caption);
        QVERIFY(root->isExpanded());
        QCOMPARE(dump(root), caption + "*[<font color=red>red & co,Music,Photos]");
        // Every child gets the folder picture, and its full path is RootDir followed by its
        // caption.
        for (int i = 0; i < root->childCount(); ++i) {
            const QTreeWidgetItem *child = root->child(i);
            QCOMPARE(static_cast<const TTreeNode *>(child)->ImageIndex(), int(TTreeListFrm::imgFolder));
            QCOMPARE(NodeFullPath(NodeData(child)), RootDir + child->text(0));
        }

        // A second visit of a loaded folder adds nothing.
        f.h.eng().GotoAdress(RootDir, true);
        f.h.runQueue();
        QCOMPARE(dump(f.tree.RootNode()), caption + "*[<font color=red>red & co,Music,Photos]");
    }

    void removalBringsThePromptBackAndANewArrivalBuildsANewTree()
    {
        TreeFixture f;
        QVERIFY(f.arrive({"Old1", "Old2"}));
        f.select(nodeAt(f.tree, "Old1"));
        QVERIFY(f.tree.PNode);

        // runQueue lets the tree handle the disconnection. Afterwards the old nodes are gone and
        // PNode, which pointed at Old1, is cleared.
        f.h.unplugPhone();
        QVERIFY(f.h.waitForConnection(false));
        f.h.runQueue();
        const QTreeWidgetItem *root = f.tree.RootNode();
        QCOMPARE(f.tree.TreeView->topLevelItemCount(), 1);
        QCOMPARE(dump(root), Prompt);
        QVERIFY(!root->isExpanded());
        QCOMPARE(static_cast<const TTreeNode *>(root)->ImageIndex(), int(TTreeListFrm::imgDeviceRoot));
        QVERIFY(!f.tree.PNode);

        // The new tree holds only the new top folder, unloaded. Its child Deeper appears only once
        // New1 is selected and listed.
        f.h.plugPhone();
        QVERIFY(f.arrive({"New1", "New1/Deeper"}));
        QCOMPARE(dump(f.tree.RootNode()), "Brontal*[New1]");
        f.select(nodeAt(f.tree, "New1"));
        QCOMPARE(dump(f.tree.RootNode()), "Brontal*[New1*[Deeper]]");
    }

    // The listing protocol's end marker, fed by hand to a tree whose root is \S\.
    void endMarkerMarksTheReceivingNode_data()
    {
        QTest::addColumn<QStringList>("calls"); // "parent|name|attr", or "" for the end marker
        QTest::addColumn<QString>("tree");
        // "." and ".." are skipped, and the entry with attribute 32 is a file, so only A gets a
        // node. The end marker then stars the root as loaded.
        QTest::newRow("a listing of the root") << QStringList({"\\S\\|.|16", "\\S\\|..|16", "\\S\\|A|16", "\\S\\|f|32", ""})
                                               << "Brontal*[A]";
        QTest::newRow("an end marker alone changes nothing") << QStringList({""}) << "Brontal";
        // A listing for a path that has no node adds nothing, and its end marker stars no node
        // either.
        QTest::newRow("a folder without a node adds and marks nothing")
            << QStringList({"\\S\\X\\|y|16", ""}) << "Brontal";
        // The root's star from the first listing stays, and the later listing of an unknown folder
        // neither adds to it nor marks anything.
        QTest::newRow("an empty listing after a folder without a node marks nothing")
            << QStringList({"\\S\\|A|16", "", "\\S\\X\\|y|16", ""}) << "Brontal*[A]";
        // Each end marker stars the node of the last parent path before it. Here that is A, so the
        // root, which got no marker of its own, stays unstarred.
        QTest::newRow("the receiving node follows the parent path")
            << QStringList({"\\S\\|A|16", "\\S\\A\\|B|16", ""}) << "Brontal[A*[B]]";
        // "\S" without its trailing backslash still finds the root \S\.
        QTest::newRow("a parent path without its trailing backslash")
            << QStringList({"\\S|A|16", ""}) << "Brontal*[A]";
        // Only attribute 16 exactly counts as a folder, so 17 and 48 are refused, and a folder
        // name ending in a dot gets no node.
        QTest::newRow("only exact folders without a trailing dot get nodes")
            << QStringList({"\\S\\|A.|16", "\\S\\|B|17", "\\S\\|C|48", "\\S\\|D|16", ""}) << "Brontal*[D]";
        QTest::newRow("a second listing adds what is new, with no doubles")
            << QStringList({"\\S\\|A|16", "", "\\S\\|A|16", "\\S\\|B|16", ""}) << "Brontal*[A,B]";
        QTest::newRow("a second listing removes what has gone")
            << QStringList({"\\S\\|A|16", "\\S\\|B|16", "", "\\S\\|B|16", ""}) << "Brontal*[B]";
        // When the root is listed again, the kept A keeps its loaded child x, while the file f
        // still adds nothing.
        QTest::newRow("a node loaded below a kept folder stays")
            << QStringList({"\\S\\|A|16", "\\S\\A\\|x|16", "", "\\S\\|A|16", "\\S\\|f|32", ""})
            << "Brontal*[A*[x]]";
    }
    void endMarkerMarksTheReceivingNode()
    {
        QFETCH(QStringList, calls);
        QFETCH(QString, tree);
        // RootDir is global, and OnConnected(true) builds the root from it. It is cleared at the
        // end for the tests that follow.
        RootDir = QStringLiteral("\\S\\");
        TTreeListFrm form;
        form.OnConnected(true);
        // One record serves every call, because entry rewrites it each time and the form has used
        // it by the time the call returns.
        WIN32_FIND_DATA record;
        for (const QString &call : calls) {
            if (call.isEmpty()) {
                // An empty parent with empty search data is the end marker.
                form.OnGetFileForTree(QString(), TSearchData());
                continue;
            }
            const QStringList parts = call.split(QLatin1Char('|'));
            form.OnGetFileForTree(parts[0], entry(record, parts[1], parts[2].toInt()));
        }
        QCOMPARE(dump(form.RootNode()), tree);
        RootDir.clear();
    }
    void aFolderThatCannotBeListedStaysUnloaded()
    {
        TreeFixture f;
        QVERIFY(f.arrive({"A", "B"}));
        QTest::mouseClick(f.tree.TreeView->viewport(), Qt::LeftButton, {}, f.pointOf(nodeAt(f.tree, "B")));
        // The click queues a visit to the folder without a trailing backslash, while the engine's
        // CurPath after the visit ends with one.
        QCOMPARE(queuedVisits(f.h), QStringList({RootDir + "B"}));
        f.h.runQueue();
        QCOMPARE(f.h.eng().CurPath, RootDir + "B\\");
        // A is removed on the PC side only, so the tree still holds its node.
        QVERIFY(QDir(f.storageDir() + "A").removeRecursively());

        // The listing of a folder that is gone brings only its end marker, which names
        // the folder: A is loaded, with no children, as the list shows it.
        f.select(nodeAt(f.tree, "A"));
        QCOMPARE(dump(f.tree.RootNode()), "Brontal*[A*,B*]");
        // B is selected in between so that selecting A again lists it anew and brings in Deep.
        f.make({"A", "A/Deep"});
        f.select(nodeAt(f.tree, "B"));
        f.select(nodeAt(f.tree, "A"));
        QCOMPARE(dump(f.tree.RootNode()), "Brontal*[A*[Deep],B*]");
    }

    void aChangedFolderIsListedAgain_data()
    {
        QTest::addColumn<QString>("folder"); // below the storage folder
        QTest::addColumn<bool>("includeDir");
        QTest::addColumn<QString>("treeAtOnce");
        QTest::addColumn<bool>("receivingNodeKept");
        QTest::addColumn<QString>("treeAfterVisit");
        // A listing brings in the new folder A2 also when only plain files were said to change.
        QTest::newRow("plain files changed") << "A\\" << false << "Brontal*[A*[A1],B]" << true
                                             << "Brontal*[A*[A1,A2],B]";
        // With folders said to change, A's children are dropped and its star removed at once, and
        // the visit lists A again.
        QTest::newRow("folders changed") << "A\\" << true << "Brontal*[A,B]" << true << "Brontal*[A*[A1,A2],B]";
        QTest::newRow("folders changed, no trailing backslash") << "A" << true << "Brontal*[A,B]" << true
                                                                << "Brontal*[A*[A1,A2],B]";
        // A path without a node changes nothing in the tree, either at once or after the visit.
        QTest::newRow("folders changed in a folder without a node")
            << "B\\sub\\" << true << "Brontal*[A*[A1],B]" << true << "Brontal*[A*[A1],B]";
        QTest::newRow("plain files changed in a folder without a node")
            << "B\\sub\\" << false << "Brontal*[A*[A1],B]" << true << "Brontal*[A*[A1],B]";
        // An empty folder means the storage folder itself: all its children go, including the
        // selected A, so PNode becomes null. The visit brings A and B back unloaded.
        QTest::newRow("the receiving node goes with the children") << "" << true << "Brontal" << false
                                                                   << "Brontal*[A,B]";
    }
    void aChangedFolderIsListedAgain()
    {
        QFETCH(QString, folder);
        QFETCH(bool, includeDir);
        QFETCH(QString, treeAtOnce);
        QFETCH(bool, receivingNodeKept);
        QFETCH(QString, treeAfterVisit);
        TreeFixture f;
        QVERIFY(f.arrive({"A", "A/A1", "B", "B/sub"}));
        f.select(nodeAt(f.tree, "A"));
        QCOMPARE(dump(f.tree.RootNode()), "Brontal*[A*[A1],B]");
        QCOMPARE(f.tree.PNode, nodeAt(f.tree, "A"));
        f.make({"A/A2"});

        const QString dir = RootDir + folder;
        f.tree.OnDirChange(dir, includeDir);
        QCOMPARE(dump(f.tree.RootNode()), treeAtOnce);
        // PNode survives unless its node was among those removed.
        QCOMPARE(f.tree.PNode != nullptr, receivingNodeKept);
        // A selected node that went moves the selection, whose visit the queue drops as
        // overtaken: the folder's own visit comes last.
        QVERIFY(!queuedVisits(f.h).isEmpty());
        QCOMPARE(queuedVisits(f.h).last(), dir);
        f.h.runQueue();
        QCOMPARE(dump(f.tree.RootNode()), treeAfterVisit);
        // The visit goes to the changed folder, so the engine ends up there, with a trailing
        // backslash added.
        QCOMPARE(f.h.eng().CurPath, IncludeBackslash(dir));
    }

    void dragsAreTakenFromTheTreeOverANode_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("overNode");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("accepted");
        const int enter = QEvent::DragEnter, move = QEvent::DragMove;
        // The tree's own data is accepted on entering anywhere, but a move is accepted only over a
        // node.
        QTest::newRow("the tree over a node") << "tree" << true << move << true;
        QTest::newRow("the tree over empty space") << "tree" << false << move << false;
        QTest::newRow("the tree entering over empty space") << "tree" << false << enter << true;
        // Dropped PC files are refused even on entering.
        QTest::newRow("files from the desktop over a node") << "desktop" << true << move << false;
        QTest::newRow("files from the desktop entering") << "desktop" << true << enter << false;
        // The tag holds two numbers separated by a colon. "form" swaps the second for the form's
        // address instead of its view's, and "other process" changes the first by one; both are
        // refused.
        QTest::newRow("data naming another object") << "form" << true << move << false;
        QTest::newRow("data naming the tree of another process") << "other process" << true << move << false;
        // The file list's rows are taken only when they come from the list that FileListFrm names
        // and they are over a node.
        QTest::newRow("the list's rows over a node") << "list" << true << move << true;
        QTest::newRow("the list's rows over empty space") << "list" << false << move << false;
        QTest::newRow("rows of a list that is not the program's") << "other list" << true << move << false;
    }
    void dragsAreTakenFromTheTreeOverANode()
    {
        QFETCH(QString, source);
        QFETCH(bool, overNode);
        QFETCH(int, type);
        QFETCH(bool, accepted);
        TreeFixture f;
        TFileListFrm list, otherList;
        // FileListFrm is a global that the tree consults for list drags. It is reset at the end so
        // no later test sees a dead list.
        FileListFrm = &list;
        list.SetDevEng(&f.h.eng());
        // The main window hides the list's rows from a job's begin to its end.
        f.h.eng().OnJobBeginEnd = [&list](bool begins, int64_t) { list.BeginUpdate(begins); };
        QVERIFY(f.arrive({"A", "f.txt"}));
        f.select(nodeAt(f.tree, "A"));
        std::unique_ptr<QMimeData> data(new QMimeData);
        const QModelIndexList firstRow{list.FileListView->model()->index(0, 0)};
        if (source == "tree") {
            data = f.treeDragData();
        } else if (source == "desktop") {
            data->setUrls({QUrl::fromLocalFile(f.h.scratchDir())});
        } else if (source == "form" || source == "other process") {
            const QByteArray tag = f.treeDragData()->data("application/x-brontal-tree-nodes");
            const QList<QByteArray> parts = tag.split(':');
            QCOMPARE(parts.size(), 2);
            data->setData("application/x-brontal-tree-nodes",
                          source == "form" ? parts[0] + ':' + QByteArray::number(quintptr(&f.tree))
                                           : QByteArray::number(parts[0].toLongLong() + 1) + ':' + parts[1]);
        } else if (source == "list") {
            QVERIFY(list.RowCount() > 0);
            data.reset(list.FileListView->model()->mimeData(firstRow));
        } else if (source == "other list") {
            // Rows of a list that FileListFrm does not name, here with no index at all.
            data.reset(otherList.FileListView->model()->mimeData({}));
        }
        const QPoint pos = overNode ? f.pointOf(nodeAt(f.tree, "A")) : f.emptySpace();
        // The int from the data row is turned back into the event type that decides the final
        // step.
        QCOMPARE(f.sendDrag(QEvent::Type(type), data.get(), pos), accepted);
        FileListFrm = nullptr;
    }

    void aDropMovesTheDraggedNodeIntoTheTarget_data()
    {
        QTest::addColumn<QString>("opened"); // a node selected first, "" for none
        QTest::addColumn<QString>("dragged");
        QTest::addColumn<QString>("onto");
        QTest::addColumn<QStringList>("phone");
        QTest::addColumn<QString>("treeAtOnce");
        QTest::addColumn<QString>("treeAfterVisit");
        QTest::addColumn<QStringList>("messages");
        const QStringList unchanged{"A", "A/x", "B", "B/A", "B/Binner", "C"};
        // Dropping a node onto itself moves nothing, but the target's children are dropped at once
        // and come back with the visit.
        QTest::newRow("onto itself") << "" << "A" << "A" << unchanged << "Brontal*[A,B,C]"
                                     << "Brontal*[A*[x],B,C]" << QStringList{};
        // A is moved under C at once: its node leaves the root, and C stays unloaded until the
        // visit lists it and shows A.
        QTest::newRow("into another folder")
            << "" << "A" << "C" << QStringList({"B", "B/A", "B/Binner", "C", "C/A", "C/A/x"}) << "Brontal*[B,C]"
            << "Brontal*[B,C*[A]]" << QStringList{};
        // The move is refused with a message, and the tree is left as it was until the visit lists
        // B, with A and Binner, as the target.
        QTest::newRow("refused: the target holds that name") << "" << "A" << "B" << unchanged
                                                             << "Brontal*[A*[x],B,C]"
                                                             << "Brontal*[A*[x],B*[A,Binner],C]"
                                                             << QStringList{"Can not move into \\B:\nA"};
        // A folder cannot go into its own child, and the queued visit of x loads it as empty.
        QTest::newRow("refused: onto its own child") << "" << "A" << "A/x" << unchanged << "Brontal*[A*[x],B,C]"
                                                     << "Brontal*[A*[x*],B,C]"
                                                     << QStringList{"Can not move into \\A\\x:\nA"};
        // An empty target is the root node. Its children are dropped at once, and after its
        // listing B shows unloaded again.
        QTest::newRow("from a subfolder onto the root")
            << "B" << "B/Binner" << "" << QStringList({"A", "A/x", "B", "B/A", "Binner", "C"}) << "Brontal"
            << "Brontal*[A,B,Binner,C]" << QStringList{};
    }
    void aDropMovesTheDraggedNodeIntoTheTarget()
    {
        QFETCH(QString, opened);
        QFETCH(QString, dragged);
        QFETCH(QString, onto);
        QFETCH(QStringList, phone);
        QFETCH(QString, treeAtOnce);
        QFETCH(QString, treeAfterVisit);
        QFETCH(QStringList, messages);
        TreeFixture f;
        QVERIFY(f.arrive({"A", "A/x", "B", "B/A", "B/Binner", "C"}));
        if (!opened.isEmpty())
            f.select(nodeAt(f.tree, opened));
        // Selecting the dragged node makes it the one that treeDragData carries.
        f.select(nodeAt(f.tree, dragged));
        QVERIFY(f.sendDrag(QEvent::Drop, f.treeDragData().get(), f.pointOf(nodeAt(f.tree, onto))));
        QCOMPARE(foldersBelow(f.storageDir()), phone);
        QCOMPARE(dump(f.tree.RootNode()), treeAtOnce);
        QVERIFY(!queuedVisits(f.h).isEmpty());
        // Whether the move succeeds or is refused, the last queued visit is the target's folder.
        QCOMPARE(queuedVisits(f.h).last(), NodeFullPath(NodeData(nodeAt(f.tree, onto))));
        f.h.runQueue();
        QCOMPARE(dump(f.tree.RootNode()), treeAfterVisit);
        QCOMPARE(shownTexts(f.h), messages);
    }

    // Each listing of a folder brings its node's children in line with what it lists.
    void aListingBringsTheChildNodesInLine_data()
    {
        QTest::addColumn<QStringList>("made");    // by other means, after A was listed
        QTest::addColumn<QStringList>("removed"); // by other means, after A was listed
        QTest::addColumn<QString>("tree");
        // Each change is made after A's first listing. Selecting B and then A again lists A a
        // second time, and B shows as loaded but empty.
        QTest::newRow("a folder made") << QStringList{"A/New"} << QStringList{} << "Brontal*[A*[A1,New],B*]";
        QTest::newRow("a folder removed") << QStringList{} << QStringList{"A/A1"} << "Brontal*[A*,B*]";
        QTest::newRow("nothing changed: no doubles") << QStringList{} << QStringList{} << "Brontal*[A*[A1],B*]";
        QTest::newRow("a file made: no node") << QStringList{"A/f.txt"} << QStringList{} << "Brontal*[A*[A1],B*]";
    }
    void aListingBringsTheChildNodesInLine()
    {
        QFETCH(QStringList, made);
        QFETCH(QStringList, removed);
        QFETCH(QString, tree);
        TreeFixture f;
        QVERIFY(f.arrive({"A", "A/A1", "B"}));
        f.select(nodeAt(f.tree, "A"));
        QCOMPARE(dump(f.tree.RootNode()), "Brontal*[A*[A1],B]");
        f.make(made);
        for (const QString &folder : removed)
            QVERIFY(QDir(f.storageDir() + folder).removeRecursively());
        f.select(nodeAt(f.tree, "B"));
        f.select(nodeAt(f.tree, "A"));
        QCOMPARE(dump(f.tree.RootNode()), tree);
    }

    // While a node is dragged, the node that would receive it is shown as such; after
    // the drop the highlighted node is the folder that the list shows.
    void aDropHighlightsTheFolderThatTheListShows()
    {
        TreeFixture f;
        QVERIFY(f.arrive({"A", "A/B", "C"}));
        f.select(nodeAt(f.tree, "A"));
        f.select(nodeAt(f.tree, "A/B"));
        QCOMPARE(f.h.eng().CurPath, RootDir + "A\\B\\");
        // Only A/B is selected before the drag, because the list shows its folder.
        QCOMPARE(f.tree.TreeView->selectedItems(), QList<QTreeWidgetItem *>{nodeAt(f.tree, "A/B")});
        const auto data = f.treeDragData();
        QWidget *viewport = f.tree.TreeView->viewport();
        const QPoint onC = f.pointOf(nodeAt(f.tree, "C"));
        // The events are sent by hand, not through sendDrag, so the drop target can be checked
        // between the move and the drop.
        QDragEnterEvent enter(onC, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(onC, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
        QVERIFY(move.isAccepted());
        QCOMPARE(f.tree.TreeView->DropTarget(), nodeAt(f.tree, "C"));
        // The would-be receiver C is painted in the palette's highlight colour, while the
        // selection stays on A/B.
        QCOMPARE(nodeAt(f.tree, "C")->background(0), f.tree.TreeView->palette().brush(QPalette::Highlight));
        QVERIFY(nodeAt(f.tree, "A/B")->isSelected());

        QDropEvent drop(QPointF(onC), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &drop);
        // The drop itself clears the drop target, so no leave event is needed.
        QCOMPARE(f.tree.TreeView->DropTarget(), nullptr);
        f.h.runQueue();
        QCOMPARE(foldersBelow(f.storageDir()).join(" "), QString("A C C/B"));
        // The visit that the drop queued goes to C, and the selection follows it. C's background
        // returns to the default brush, so only the selection marks it.
        QCOMPARE(f.h.eng().CurPath, RootDir + "C\\");
        const QList<QTreeWidgetItem *> highlighted = f.tree.TreeView->selectedItems();
        QCOMPARE(highlighted.size(), 1);
        QCOMPARE(highlighted.first(), nodeAt(f.tree, "C"));
        QCOMPARE(nodeAt(f.tree, "C")->background(0), QBrush());
        // A click on A now visits A.
        f.select(nodeAt(f.tree, "A"));
        QCOMPARE(f.h.eng().CurPath, RootDir + "A\\");
    }

    void aDropOntoEmptySpaceDoesNothing()
    {
        TreeFixture f;
        QVERIFY(f.arrive({"A", "B"}));
        f.select(nodeAt(f.tree, "A"));
        // The move over empty space is refused, so the drop is never delivered.
        QVERIFY(!f.sendDrag(QEvent::Drop, f.treeDragData().get(), f.emptySpace()));
        // Calling the drop handler directly at an empty point also moves nothing, queues no visit,
        // and leaves the tree as it was.
        f.tree.TreeViewDragDrop(f.tree.TreeView, f.emptySpace());
        QCOMPARE(foldersBelow(f.storageDir()), QStringList({"A", "B"}));
        QCOMPARE(dump(f.tree.RootNode()), "Brontal*[A*,B]");
        QVERIFY(queuedVisits(f.h).isEmpty());
    }
    void dropsFromTheListMoveTheSelectedRows_data()
    {
        QTest::addColumn<QString>("opened"); // the node whose folder the list shows, "" for the root
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("onto");
        QTest::addColumn<QStringList>("phone");
        QTest::addColumn<QString>("treeAtOnce");
        QTest::addColumn<QString>("treeAfterVisit");
        QTest::addColumn<QStringList>("messages");
        const QStringList unchanged{"A", "B", "B/f1.txt", "B/g.txt", "DoubleClickMe.txt", "f1.txt", "f2.txt"};
        // Both files move into A. The drop drops A's children at once, and the visit finds no
        // folders in it, so A is only starred.
        QTest::newRow("files into a folder")
            << "" << QStringList({"f1.txt", "f2.txt"}) << "A"
            << QStringList({"A", "A/f1.txt", "A/f2.txt", "B", "B/f1.txt", "B/g.txt", "DoubleClickMe.txt"})
            << "Brontal*[A,B]" << "Brontal*[A*,B]" << QStringList{};
        // The ".." row is passed over and only B moves. Its node leaves the root at once and shows
        // up under A after A's listing.
        QTest::newRow("a folder, the parent row passed over")
            << "" << QStringList({"..", "B"}) << "A"
            << QStringList({"A", "A/B", "A/B/f1.txt", "A/B/g.txt", "DoubleClickMe.txt", "f1.txt", "f2.txt"})
            << "Brontal*[A]" << "Brontal*[A*[B]]" << QStringList{};
        // B already holds f1.txt, so nothing moves. The message names the target and the refused
        // row, and B is listed as the visit's target.
        QTest::newRow("refused: the target holds that name") << "" << QStringList({"f1.txt"}) << "B" << unchanged
                                                             << "Brontal*[A,B]" << "Brontal*[A,B*]"
                                                             << QStringList{"Can not move into \\B:\nf1.txt"};
        // With B open, g.txt moves up to the storage folder. The root's children are dropped at
        // once and come back unloaded after its listing.
        QTest::newRow("from a subfolder onto the root")
            << "B" << QStringList({"g.txt"}) << ""
            << QStringList({"A", "B", "B/f1.txt", "DoubleClickMe.txt", "f1.txt", "f2.txt", "g.txt"}) << "Brontal"
            << "Brontal*[A,B]" << QStringList{};
    }
    void dropsFromTheListMoveTheSelectedRows()
    {
        QFETCH(QString, opened);
        QFETCH(QStringList, rows);
        QFETCH(QString, onto);
        QFETCH(QStringList, phone);
        QFETCH(QString, treeAtOnce);
        QFETCH(QString, treeAfterVisit);
        QFETCH(QStringList, messages);
        TreeFixture f;
        TFileListFrm list;
        FileListFrm = &list;
        list.SetDevEng(&f.h.eng());
        // The main window hides the list's rows from a job's begin to its end.
        f.h.eng().OnJobBeginEnd = [&list](bool begins, int64_t) { list.BeginUpdate(begins); };
        QVERIFY(f.arrive({"A", "B", "B/f1.txt", "B/g.txt", "f1.txt", "f2.txt"}));
        if (!opened.isEmpty())
            f.select(nodeAt(f.tree, opened));
        QItemSelectionModel *selection = list.FileListView->selectionModel();
        for (const QString &name : rows) {
            const int row = rowNamed(list, name);
            QVERIFY2(row >= 0, qPrintable(name));
            // Whole rows are selected, so mimeData gets every column of each chosen row.
            selection->select(list.FileListView->model()->index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        const int rowCount = list.RowCount();
        const std::unique_ptr<QMimeData> data(list.FileListView->model()->mimeData(selection->selectedIndexes()));

        QVERIFY(f.sendDrag(QEvent::Drop, data.get(), f.pointOf(nodeAt(f.tree, onto))));
        QCOMPARE(entriesBelow(f.storageDir(), true), phone);
        QCOMPARE(dump(f.tree.RootNode()), treeAtOnce);
        QCOMPARE(list.RowCount(), rowCount); // the list waits for the next listing
        QVERIFY(!queuedVisits(f.h).isEmpty());
        QCOMPARE(queuedVisits(f.h).last(), NodeFullPath(NodeData(nodeAt(f.tree, onto))));
        f.h.runQueue();
        QCOMPARE(dump(f.tree.RootNode()), treeAfterVisit);
        QCOMPARE(shownTexts(f.h), messages);
        FileListFrm = nullptr;
    }
};

QTEST_MAIN(TestTreeList)
#include "tst_treelist.moc"
