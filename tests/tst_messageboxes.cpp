/*
 * Tests the desktop prompts: MessageDlg turns a clicked button, Escape, Enter or the close box
 * into a result; message text is shown as plain text with CRs made into line breaks; SelectFolder
 * opens a folder dialog at the given folder and reports whether it was accepted; OpenHomePage
 * opens the README beside the program or tells the user it could not. The prompt calls block in
 * the dialog's own event loop, so each test first arms whenShown, whose timer fires inside that
 * loop and drives the dialog. initTestCase installs the desktop prompts before any test runs.
 */
#include "device/Platform.h"
#include "device/Prompts.h"
#include "ui/MessageBoxes.h"
#include "support/ScriptedMessages.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace {

// Runs action on the next modal dialog of type T as soon as it is shown.
template <typename T>
void whenShown(std::function<void(T *)> action)
{
    // The timer has no parent and outlives this function, because the dialog only appears after
    // the caller starts the blocking prompt; it deletes itself once the action has run.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        if (auto *dialog = qobject_cast<T *>(QApplication::activeModalWidget())) {
            // The dialog can be the active modal widget before it is shown; until it is visible
            // the timer simply polls again 10 ms later.
            if (!dialog->isVisible())
                return;
            // Stopped before the action, because key clicks and closing process events; a running
            // timer could then fire the action a second time.
            timer->stop();
            timer->deleteLater();
            action(dialog);
        }
    });
    timer->start();
}

QAbstractButton *buttonWithText(QMessageBox *box, const QString &text)
{
    // Mnemonic ampersands are dropped so "&Yes" matches "Yes"; with no match the function returns
    // nullptr.
    for (QAbstractButton *button : box->buttons())
        if (button->text().remove(QLatin1Char('&')) == text)
            return button;
    return nullptr;
}

} // namespace

// Takes the place of the desktop for file URLs.
class TUrlCatcher : public QObject {
    Q_OBJECT
public:
    // Each URL handed to open is appended, in order.
    QList<QUrl> urls;
public slots:
    // The slot name must match the "open" given to setUrlHandler.
    void open(const QUrl &url) { urls << url; }
};

class TestMessageBoxes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InstallDesktopPrompts(); }

    void answers_data()
    {
        QTest::addColumn<int>("buttons");
        QTest::addColumn<QString>("action"); // a button's text, "escape", "close" or "enter"
        QTest::addColumn<int>("result");
        // Four buttons including Cancel; the Yes|No rows below check that Escape and the close box
        // fall back to No when there is no Cancel.
        const int overwrite = mbYes | mbNo | mbCancel | mbAll;
        QTest::newRow("All") << overwrite << "All" << mrAll;
        QTest::newRow("Yes") << overwrite << "Yes" << mrYes;
        QTest::newRow("No") << overwrite << "No" << mrNo;
        QTest::newRow("Cancel") << overwrite << "Cancel" << mrCancel;
        QTest::newRow("Escape gives Cancel") << overwrite << "escape" << mrCancel;
        QTest::newRow("close box gives Cancel") << overwrite << "close" << mrCancel;
        QTest::newRow("Enter takes Yes") << overwrite << "enter" << mrYes;
        QTest::newRow("Escape without Cancel gives No") << (mbYes | mbNo) << "escape" << mrNo;
        QTest::newRow("close box without Cancel gives No") << (mbYes | mbNo) << "close" << mrNo;
        // With only OK, Escape still gives mrOk.
        QTest::newRow("OK only") << int(mbOK) << "escape" << mrOk;
    }
    void answers()
    {
        QFETCH(int, buttons);
        QFETCH(QString, action);
        QFETCH(int, result);
        bool acted = false;
        whenShown<QMessageBox>([&](QMessageBox *box) {
            acted = true;
            if (action == "escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else if (action == "enter")
                QTest::keyClick(box, Qt::Key_Return);
            else if (action == "close")
                box->close();
            else if (QAbstractButton *button = buttonWithText(box, action))
                button->click();
        });
        TMessageRequest request;
        request.type = TMsgDlgType::mtConfirmation;
        request.title = QStringLiteral("Confirm");
        request.text = QStringLiteral("question");
        request.buttons = buttons;
        // Yes is the default whenever Yes is offered, which is what the Enter row expects to get
        // back.
        request.defaultResult = (buttons & mbYes) ? mrYes : mrOk;
        QCOMPARE(MessageDlg(request), result);
        // Confirms the result came from the scripted action and not from a box that was never
        // shown.
        QVERIFY(acted);
    }

    // Names come from the phone and the PC: markup stays text; a CR breaks the line.
    void textIsPlain()
    {
        QString shownText, shownTitle;
        Qt::TextFormat format = Qt::AutoText;
        whenShown<QMessageBox>([&](QMessageBox *box) {
            shownText = box->text();
            shownTitle = box->windowTitle();
            format = box->textFormat();
            box->close();
        });
        TMessageRequest request;
        request.title = QStringLiteral("Confirm");
        // A lone "\r" and "\r\n" should each become one "\n", and the tags must show as literal
        // text.
        request.text = QStringLiteral("Delete file ?\r<b>a</b>.txt\r\n<img src=x>");
        request.buttons = mbYes | mbNo;
        MessageDlg(request);
        QCOMPARE(shownTitle, QStringLiteral("Confirm"));
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shownText, QStringLiteral("Delete file ?\n<b>a</b>.txt\n<img src=x>"));
    }

    void folderPicker_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("chosen") << true;
        QTest::newRow("cancelled") << false;
    }
    void folderPicker()
    {
        QFETCH(bool, accept);
        QTemporaryDir dir;
        // Canonical paths make a symlinked temporary folder compare equal to the folder the dialog
        // reports.
        const QString start = QDir(dir.path()).canonicalPath();
        QString shownTitle, shownFolder;
        whenShown<QFileDialog>([&](QFileDialog *dialog) {
            shownTitle = dialog->windowTitle();
            shownFolder = dialog->directory().canonicalPath();
            if (accept)
                static_cast<QDialog *>(dialog)->accept();
            else
                static_cast<QDialog *>(dialog)->reject();
        });
        QString directory = start;
        QCOMPARE(SelectFolder(QStringLiteral("Select folder"), QString(), directory), accept);
        QCOMPARE(shownTitle, QStringLiteral("Select folder"));
        QCOMPARE(shownFolder, start);
        // The chosen folder is the starting one when accepted, and is left unchanged when
        // cancelled, so both rows expect start.
        QCOMPARE(QDir(directory).canonicalPath(), start);
    }

    void homePageIsTheReadmeNextToTheProgram()
    {
        TUrlCatcher catcher;
        // Routes file URLs to the catcher so no real application opens; unset straight after so
        // later tests get the normal handler.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        OpenHomePage();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls,
                 QList<QUrl>{QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/README.md"))});
    }

    // Where no application opens the home page, the user is told so.
    void homePageWithoutAnApplicationSaysSo()
    {
        // No opener can be found on an empty search path; offscreen there is none anyway.
        const QTemporaryDir emptyPath;
        const QByteArray path = qgetenv("PATH");
        // An empty folder as PATH leaves no program that could open the URL.
        qputenv("PATH", QFile::encodeName(emptyPath.path()));
        QList<TMessageRequest> messages;
        std::deque<int> answers;
        const TMessageBoxFunc previous = ScriptMessageBoxes(messages, answers);
        OpenHomePage();
        // The message box function and PATH are restored before the checks, because a failing
        // QCOMPARE returns at once.
        SetMessageBoxFunc(previous);
        qputenv("PATH", path);
        // Exactly one message: the failure notice.
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].text.startsWith(QStringLiteral("Can not open the home page: ")), qPrintable(messages[0].text));
        QVERIFY(messages[0].text.contains(QCoreApplication::applicationDirPath() + QStringLiteral("/README.md")));
    }
};

QTEST_MAIN(TestMessageBoxes)
#include "tst_messageboxes.moc"
