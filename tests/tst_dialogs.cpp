// The new-folder dialog and the about box, shown modally as the main window shows them.
#include "ui/Unewdir.h"
#include "ui/about.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include <functional>

namespace {

// Shows dialog modally and runs action on it; ends the dialog (rejected) if the action left it open.
void execWith(QDialog &dialog, std::function<void()> action)
{
    QTimer::singleShot(0, [&dialog, action] {
        if (QApplication::activeModalWidget() == &dialog)
            action();
        else
            QFAIL("the dialog is not the active modal window");
        if (dialog.isVisible())
            dialog.reject();
    });
    dialog.exec();
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    // Ok takes the text as it stands; the main window trims it.
    void okTakesTheText()
    {
        TNewFolderDlg dialog;
        dialog.Edit1->setText(QStringLiteral("New folder"));
        execWith(dialog, [&] {
            dialog.Edit1->selectAll();
            QTest::keyClicks(dialog.Edit1, QStringLiteral("  my <b>files</b> "));
            QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
            QVERIFY(!dialog.isVisible());
        });
        QCOMPARE(dialog.NewDir, QStringLiteral("  my <b>files</b> "));
    }

    // Each showing starts without a name: a second one closed by its close box or a
    // key that must not end it leaves nothing of the first.
    void secondShowingStartsEmpty_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("close box") << "close";
        QTest::newRow("Return") << "return";
        QTest::newRow("Enter") << "enter";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("Return on Ok") << "return on ok";
        QTest::newRow("Escape on Ok") << "escape on ok";
    }
    void secondShowingStartsEmpty()
    {
        QFETCH(QString, action);
        TNewFolderDlg dialog;
        dialog.Edit1->setText(QStringLiteral("first"));
        execWith(dialog, [&] { QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton); });
        QCOMPARE(dialog.NewDir, QStringLiteral("first"));

        dialog.Edit1->setText(QStringLiteral("second"));
        bool stayedOpen = true;
        execWith(dialog, [&] {
            QCOMPARE(dialog.NewDir, QString());
            if (action == "close") {
                dialog.close();
                return;
            }
            QWidget *target = action.endsWith("on ok") ? static_cast<QWidget *>(dialog.BitBtn1) : dialog.Edit1;
            target->setFocus();
            const Qt::Key key = action.startsWith("return") ? Qt::Key_Return
                                : action.startsWith("enter") ? Qt::Key_Enter
                                                             : Qt::Key_Escape;
            QTest::keyClick(target, key);
            QTest::qWait(20);
            stayedOpen = dialog.isVisible();
            dialog.close();
        });
        QVERIFY(stayedOpen);
        QCOMPARE(dialog.NewDir, QString());
    }

    void aboutShowsPlainTexts()
    {
        TAboutfrm about;
        execWith(about, [&] {
            QCOMPARE(about.StaticText1->text(), QStringLiteral("Brontal V3.2"));
            QVERIFY(about.StaticText1->font().bold());
            for (QLabel *label : {about.StaticText1, about.LinkLabel1, about.Label1})
                QCOMPARE(label->textFormat(), Qt::PlainText);
            QVERIFY(TAboutfrm::WebAddress().startsWith(QStringLiteral("file:///")));
            QVERIFY(TAboutfrm::WebAddress().endsWith(QStringLiteral("/README.md")));
            QVERIFY(about.LinkLabel1->text().endsWith(QStringLiteral("README.md")));
            QVERIFY(about.Label1->text().startsWith(QStringLiteral("Email: ")));
            // A cut address can still be read whole, as text.
            for (QLabel *label : {about.LinkLabel1, about.Label1})
                if (label->text().contains(QChar(0x2026)))
                    QCOMPARE(QTextDocumentFragment::fromHtml(label->toolTip()).toPlainText(),
                             label == about.Label1 ? "Email: " + TAboutfrm::SupportAddress()
                                                   : TAboutfrm::WebAddress());
            QTest::mouseClick(about.BitBtn1, Qt::LeftButton);
            QVERIFY(!about.isVisible());
        });
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
