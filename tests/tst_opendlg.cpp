// The PC file picker: what Ok, Cancel and the close box leave in FileList, keys
// that must not end it, its folder list and places box, and the upload of what
// was picked, against the stand-in library on temporary folders.
#include "support/EngineHarness.h"
#include "support/TestLog.h"
#include "ui/Opendlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QListView>
#include <QMap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace {

QStringList captionsOf(const TPTShellList *list)
{
    QStringList captions;
    for (const TShellItem &item : list->Items())
        captions << item.Caption;
    return captions;
}

// Makes the entries below root: a file with its content, or a folder where the name ends in "/".
bool makeTree(const QString &root, const QMap<QString, QByteArray> &entries)
{
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString path = root + "/" + it.key();
        const bool isFolder = it.key().endsWith('/');
        if (!QDir().mkpath(isFolder ? path : QFileInfo(path).path()))
            return false;
        QFile file(path);
        if (!isFolder && (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size()))
            return false;
    }
    return true;
}

// Shows folder in the picker's list and waits until it shows exactly these items, in this order.
bool showFolder(TiOpenDlg &picker, const QString &folder, const QStringList &items)
{
    picker.PTShellCombo1->SetSelectedFolderPath(folder);
    return QTest::qWaitFor([&] { return captionsOf(picker.PTShellList1) == items; }, 5000);
}

// Where an item of the list's current view is shown, once it is laid out (a null point when it is not).
QPoint itemCenter(TPTShellList *list, const QString &caption)
{
    QAbstractItemView *view = list->CurrentView();
    const QModelIndex index = list->ItemIndex(caption);
    if (!index.isValid() || !QTest::qWaitFor([&] { return !view->visualRect(index).isEmpty(); }, 5000))
        return QPoint();
    return view->visualRect(index).center();
}

// Clicks an item of the list's current view; a caption starting with "+" is added with Ctrl.
bool clickItem(TPTShellList *list, QString caption)
{
    Qt::KeyboardModifiers modifiers;
    if (caption.startsWith(QLatin1Char('+'))) {
        caption.remove(0, 1);
        modifiers = Qt::ControlModifier;
    }
    const QPoint at = itemCenter(list, caption);
    if (at.isNull())
        return false;
    QTest::mouseClick(list->CurrentView()->viewport(), Qt::LeftButton, modifiers, at);
    return true;
}

// Runs action on the modal dialog that the next exec() brings up, then makes sure it ends.
template <typename Dialog>
void answerModal(std::function<void(Dialog *)> action)
{
    QTimer::singleShot(0, [action] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        action(dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
}

} // namespace

class TestOpenDlg : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_folder;
    // The fixture folder's items in the list's order: folders first, then by name.
    const QStringList m_items{"sub", ".hidden", "a.txt", "b.txt", "c.txt", "dangling"};

private slots:
    void init()
    {
        m_folder = m_dir.path() + QStringLiteral("/pick");
        QDir(m_folder).removeRecursively();
        QVERIFY(makeTree(m_folder, {{"sub/", ""}, {"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {".hidden", "h"}}));
        QFile::link(m_folder + QStringLiteral("/nowhere"), m_folder + QStringLiteral("/dangling"));
    }

    void ok_data()
    {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<QString>("removed"); // deleted from the disk just before Ok
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("nothing selected") << QStringList{} << "" << QStringList{};
        QTest::newRow("list order wins") << QStringList{"c.txt", "+a.txt"} << "" << QStringList{"a.txt", "c.txt"};
        QTest::newRow("folder without trailing separator")
            << QStringList{"c.txt", "+sub"} << "" << QStringList{"sub", "c.txt"};
        QTest::newRow("hidden item") << QStringList{".hidden"} << "" << QStringList{".hidden"};
        QTest::newRow("vanished item left out") << QStringList{"a.txt", "+b.txt"} << "a.txt" << QStringList{"b.txt"};
        QTest::newRow("a link counts as existing") << QStringList{"dangling"} << "" << QStringList{"dangling"};
        QTest::newRow("deselected item left out")
            << QStringList{"a.txt", "+b.txt", "+a.txt"} << "" << QStringList{"b.txt"};
    }
    void ok()
    {
        QFETCH(QStringList, clicks);
        QFETCH(QString, removed);
        QFETCH(QStringList, expected);
        TiOpenDlg picker;
        picker.show();
        QVERIFY(showFolder(picker, m_folder, m_items));
        for (const QString &click : clicks)
            QVERIFY(clickItem(picker.PTShellList1, click));
        if (!removed.isEmpty())
            QVERIFY(QFile::remove(m_folder + "/" + removed));
        QTest::mouseClick(picker.Button1, Qt::LeftButton);
        QStringList paths;
        for (const QString &name : expected)
            paths << m_folder + "/" + name;
        QCOMPARE(picker.FileList, paths);
        QVERIFY(!picker.isVisible());
        QCOMPARE(picker.result(), int(QDialog::Accepted));
    }

    // The root already ends with the separator: no second one goes in.
    void okAtRoot()
    {
        TiOpenDlg picker;
        picker.show();
        QCOMPARE(picker.PTShellList1->Folder().PathName, QStringLiteral("/"));
        QVERIFY(QTest::qWaitFor([&] { return !picker.PTShellList1->Items().isEmpty(); }, 5000));
        const QString first = picker.PTShellList1->Items().first().Caption;
        QVERIFY(clickItem(picker.PTShellList1, first));
        QTest::mouseClick(picker.Button1, Qt::LeftButton);
        QCOMPARE(picker.FileList, QStringList{"/" + first});
    }

    // A second showing after an Ok: Cancel takes the earlier choice back, the close box leaves it.
    void secondShowing_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("Cancel after a selection") << "cancel" << QStringList{};
        QTest::newRow("close box") << "close" << QStringList{"a.txt"};
    }
    void secondShowing()
    {
        QFETCH(QString, ending);
        QFETCH(QStringList, expected);
        TiOpenDlg picker;
        picker.show();
        QVERIFY(showFolder(picker, m_folder, m_items));
        QVERIFY(clickItem(picker.PTShellList1, "a.txt"));
        QTest::mouseClick(picker.Button1, Qt::LeftButton);
        QCOMPARE(picker.FileList.size(), 1);

        picker.show();
        QVERIFY(clickItem(picker.PTShellList1, "b.txt"));
        if (ending == "cancel")
            QTest::mouseClick(picker.Button2, Qt::LeftButton);
        else
            picker.close();
        QVERIFY(!picker.isVisible());
        QStringList paths;
        for (const QString &name : expected)
            paths << m_folder + "/" + name;
        QCOMPARE(picker.FileList, paths);
    }

    void keysLeaveItOpen_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("focus");
        QTest::newRow("Return in the list") << int(Qt::Key_Return) << "list";
        QTest::newRow("Enter in the list") << int(Qt::Key_Enter) << "list";
        QTest::newRow("Escape in the list") << int(Qt::Key_Escape) << "list";
        QTest::newRow("Return on Ok") << int(Qt::Key_Return) << "ok";
        QTest::newRow("Escape on Ok") << int(Qt::Key_Escape) << "ok";
        QTest::newRow("Return on Cancel") << int(Qt::Key_Return) << "cancel";
    }
    void keysLeaveItOpen()
    {
        QFETCH(int, key);
        QFETCH(QString, focus);
        TiOpenDlg picker;
        picker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&picker));
        QVERIFY(showFolder(picker, m_folder, m_items));
        QVERIFY(clickItem(picker.PTShellList1, "a.txt"));
        QWidget *target = focus == "ok" ? static_cast<QWidget *>(picker.Button1)
                          : focus == "cancel" ? static_cast<QWidget *>(picker.Button2)
                                              : picker.PTShellList1->CurrentView();
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key));
        QTest::qWait(20);
        QVERIFY(picker.isVisible());
        QVERIFY(picker.FileList.isEmpty());
        QCOMPARE(picker.PTShellList1->Folder().PathName, m_folder);
    }

    // Double-click opens a folder, the up button leaves it, the places box follows and leads.
    void browsing()
    {
        TiOpenDlg picker;
        picker.show();
        QVERIFY(showFolder(picker, m_folder, m_items));
        TPTShellCombo *places = picker.PTShellCombo1;
        QCOMPARE(places->Places().mid(0, 2), (QStringList{QDir::homePath(), "/"}));
        QCOMPARE(places->SelectedFolderPath(), m_folder);
        QVERIFY(places->Places().contains(QFileInfo(m_folder).path()));

        const QPoint sub = itemCenter(picker.PTShellList1, "sub");
        QVERIFY(!sub.isNull());
        QWidget *surface = picker.PTShellList1->CurrentView()->viewport();
        QTest::mouseClick(surface, Qt::LeftButton, {}, sub); // a double-click's first half
        QTest::mouseDClick(surface, Qt::LeftButton, {}, sub);
        QCOMPARE(picker.PTShellList1->Folder().PathName, m_folder + "/sub");
        QCOMPARE(places->SelectedFolderPath(), m_folder + "/sub");
        QVERIFY(makeTree(m_folder, {{"sub/new.txt", "new"}}));
        QVERIFY(QTest::qWaitFor([&] { return captionsOf(picker.PTShellList1) == QStringList{"new.txt"}; }, 5000));

        QTest::mouseClick(picker.BitBtn1, Qt::LeftButton);
        QCOMPARE(picker.PTShellList1->Folder().PathName, m_folder);
        QCOMPARE(places->SelectedFolderPath(), m_folder);

        places->setFocus();
        QTest::keyClick(places, Qt::Key_Up); // the folder above, next in the box
        QCOMPARE(picker.PTShellList1->Folder().PathName, QFileInfo(m_folder).path());
    }

    // Every item has a picture, also on a desktop that names no icon theme.
    void itemsHaveIcons()
    {
        TiOpenDlg picker;
        picker.show();
        QVERIFY(showFolder(picker, m_folder, m_items));
        for (const QString &caption : {QStringLiteral("sub"), QStringLiteral("a.txt")}) {
            const QModelIndex index = picker.PTShellList1->ItemIndex(caption);
            QVERIFY(QTest::qWaitFor(
                [&] { return !picker.PTShellList1->Model()->data(index, Qt::DecorationRole).value<QIcon>().isNull(); },
                5000));
        }
    }

    // A link shows a picture of the icon view's size, as what it points to does:
    // the style's own link pictures are small ones only.
    void linksHaveLargeIcons()
    {
        const QString folder = m_dir.path() + QStringLiteral("/links");
        QVERIFY(makeTree(folder, {{"sub/", ""}, {"a.txt", "a"}}));
        QVERIFY(QFile::link(folder + QStringLiteral("/sub"), folder + QStringLiteral("/sublink")));
        QVERIFY(QFile::link(folder + QStringLiteral("/a.txt"), folder + QStringLiteral("/alink")));
        QVERIFY(QFile::link(folder + QStringLiteral("/nowhere"), folder + QStringLiteral("/broken")));
        TiOpenDlg picker;
        picker.show();
        QVERIFY(showFolder(picker, folder, {"sub", "sublink", "a.txt", "alink", "broken"}));
        const QSize large = picker.PTShellList1->CurrentView()->iconSize();
        QCOMPARE(large, QSize(32, 32));
        for (const QString &caption : captionsOf(picker.PTShellList1)) {
            const QModelIndex index = picker.PTShellList1->ItemIndex(caption);
            const auto shownSize = [&] {
                return picker.PTShellList1->Model()->data(index, Qt::DecorationRole).value<QIcon>().pixmap(large).size();
            };
            QVERIFY2(QTest::qWaitFor([&] { return shownSize() == large; }, 2000), qPrintable(caption));
        }
    }

    // Both views show the one selection, so Ok takes it from whichever is shown.
    void viewsShareTheSelection()
    {
        TiOpenDlg picker;
        picker.show();
        QVERIFY(showFolder(picker, m_folder, m_items));
        QCOMPARE(picker.PTShellList1->CurrentView(), picker.PTShellList1->IconView());
        QVERIFY(clickItem(picker.PTShellList1, "b.txt"));
        QTest::mouseClick(picker.BitBtn3, Qt::LeftButton);
        QCOMPARE(picker.PTShellList1->CurrentView(), picker.PTShellList1->ReportView());
        QVERIFY(picker.PTShellList1->ReportView()->isVisible());
        QVERIFY(clickItem(picker.PTShellList1, "+c.txt"));
        QTest::mouseClick(picker.BitBtn2, Qt::LeftButton);
        QCOMPARE(picker.PTShellList1->CurrentView(), picker.PTShellList1->IconView());
        QTest::mouseClick(picker.Button1, Qt::LeftButton);
        QCOMPARE(picker.FileList, (QStringList{m_folder + "/b.txt", m_folder + "/c.txt"}));
    }

    // Picked items are measured in a job of their own, then uploaded once each:
    // the files inside a picked folder are not offered for overwriting by their own upload.
    void upLoadPicked()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const QString pc = h.scratchDir();
        QVERIFY(makeTree(pc, {{"pics/a.jpg", QByteArray(1000, 'a')},
                              {"pics/empty/", ""},
                              {"note.txt", QByteArray(24, 'n')}}));
        answerModal<TiOpenDlg>([&](TiOpenDlg *picker) {
            QVERIFY(showFolder(*picker, pc, QStringList{"pics", "note.txt"}));
            QVERIFY(clickItem(picker->PTShellList1, "note.txt"));
            QVERIFY(clickItem(picker->PTShellList1, "+pics"));
            QTest::mouseClick(picker->Button1, Qt::LeftButton);
        });
        UpLoad(h.eng());
        const QString storage = QStringLiteral("\\Brontal\\");
        QCOMPARE(framesOf(h.log()), (QStringList{"job:1:0", "job:0:1024", "dirchange:" + storage + ":1"}));
        QCOMPARE(h.queue().TaskList().size(), size_t(1));

        h.log().clear();
        h.runQueue();
        QVERIFY(h.messages.isEmpty());
        QCOMPARE(framesOf(h.log()),
                 (QStringList{"job:1:0", "job:1:1024", "job:0:0", "dirchange:" + storage + ":1"}));
        QCOMPARE(readFile(h.pcPathOf(storage + "pics\\a.jpg")), QByteArray(1000, 'a'));
        QCOMPARE(readFile(h.pcPathOf(storage + "note.txt")), QByteArray(24, 'n'));
        QVERIFY(QFileInfo(h.pcPathOf(storage + "pics\\empty")).isDir());
    }

    void upLoadNothingPicked_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("Cancel after a selection") << "cancel";
        QTest::newRow("Ok with nothing selected") << "ok";
    }
    void upLoadNothingPicked()
    {
        QFETCH(QString, ending);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const QString pc = h.scratchDir();
        QVERIFY(makeTree(pc, {{"note.txt", "n"}}));
        answerModal<TiOpenDlg>([&](TiOpenDlg *picker) {
            QVERIFY(showFolder(*picker, pc, QStringList{"note.txt"}));
            if (ending == "cancel") {
                QVERIFY(clickItem(picker->PTShellList1, "note.txt"));
                QTest::mouseClick(picker->Button2, Qt::LeftButton);
            } else {
                QTest::mouseClick(picker->Button1, Qt::LeftButton);
            }
        });
        UpLoad(h.eng());
        QVERIFY(h.log().isEmpty());
        QVERIFY(h.queue().TaskList().empty());
    }
};

QTEST_MAIN(TestOpenDlg)
#include "tst_opendlg.moc"
