// The new-folder dialog and the about box, shown modally as the main window shows them.
#include "ui/Unewdir.h"
#include "ui/about.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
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

    void typingReplacesTheProposal_data()
    {
        QTest::addColumn<QString>("before"); // how an earlier showing ended, if there was one
        QTest::newRow("first showing") << QString();
        QTest::newRow("after Ok") << "ok";
        QTest::newRow("after the close box") << "close";
        QTest::newRow("after a click into the box") << "click";
    }
    // At every showing the name box has the focus with the proposed name selected:
    // what the user types replaces it.
    void typingReplacesTheProposal()
    {
        QFETCH(QString, before);
        TNewFolderDlg dialog;
        if (!before.isEmpty()) {
            dialog.Edit1->setText(QStringLiteral("New folder"));
            execWith(dialog, [&] {
                if (before == "ok")
                    QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
                else if (before == "click")
                    QTest::mouseClick(dialog.Edit1, Qt::LeftButton, {}, QPoint(3, 3));
                dialog.close();
            });
        }
        dialog.Edit1->setText(QStringLiteral("New folder (2)"));
        execWith(dialog, [&] {
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(dialog.Edit1));
            QCOMPARE(dialog.Edit1->selectedText(), QStringLiteral("New folder (2)"));
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Mine"));
            QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
        });
        QCOMPARE(dialog.NewDir, QStringLiteral("Mine"));
    }

    void aboutShowsPlainTexts()
    {
        TAboutfrm about;
        execWith(about, [&] {
            QCOMPARE(about.StaticText1->text(), QStringLiteral("Brontal V3.2"));
            QVERIFY(about.StaticText1->font().bold());
            for (QLabel *label : {about.StaticText1, about.LinkLabel1, about.Label1})
                QCOMPARE(label->textFormat(), Qt::PlainText);
            // No local file passes for a web or e-mail address: the lines say that there is none.
            QCOMPARE(about.LinkLabel1->text(), QStringLiteral("Web site: none"));
            QCOMPARE(about.Label1->text(), QStringLiteral("Email: none"));
            for (QLabel *label : {about.StaticText1, about.LinkLabel1, about.Label1})
                QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                         qPrintable(label->objectName()));
            QTest::mouseClick(about.BitBtn1, Qt::LeftButton);
            QVERIFY(!about.isVisible());
        });
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
