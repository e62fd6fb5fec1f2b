/*
 * Gives the device layer's prompts a desktop form: a modal QMessageBox built from a
 * TMessageRequest, a folder picker on QFileDialog, and the program's README opened as the home
 * page. The helpers in the unnamed namespace translate between the request's flags and Qt's
 * buttons, icons and line breaks. InstallDesktopPrompts passes the three entry points to the
 * setter functions of device/Platform.h; prompts asked before it runs do not reach these
 * functions.
 */
#include "ui/MessageBoxes.h"

#include "device/Platform.h"
#include "device/Prompts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <map>

namespace {

// Each known type maps to one Qt icon; mtCustom, and any value outside the switch, shows no icon.
QMessageBox::Icon iconOf(TMsgDlgType type)
{
    switch (type) {
    case TMsgDlgType::mtWarning:
        return QMessageBox::Warning;
    case TMsgDlgType::mtError:
        return QMessageBox::Critical;
    case TMsgDlgType::mtInformation:
        return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation:
        return QMessageBox::Question;
    case TMsgDlgType::mtCustom:
        break;
    }
    return QMessageBox::NoIcon;
}

// Built texts use a lone CR as their line break.
QString withLineBreaks(const QString &text)
{
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // CR LF is replaced first, so that it becomes one line break and not two.
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

// Escape and the close box answer Cancel where it is offered, else No.
int escapeResult(int buttons)
{
    // The checks run in this order, so Cancel wins over No and No over OK. For example, mbYes |
    // mbNo gives mrNo. A box offering only Yes or All gets mrCancel, which matches none of its
    // buttons.
    if (buttons & mbCancel)
        return mrCancel;
    if (buttons & mbNo)
        return mrNo;
    if (buttons & mbOK)
        return mrOk;
    return mrCancel;
}

bool selectFolderInDialog(const QString &caption, const QString &root, QString &directory)
{
    // A directory the caller already holds is the starting point; the root is used only when it is
    // empty.
    const QString start = directory.isEmpty() ? root : directory;
    const QString picked = QFileDialog::getExistingDirectory(QApplication::activeWindow(), caption, start);
    // An empty answer means the user cancelled; directory keeps its value and the caller sees
    // false.
    if (picked.isEmpty())
        return false;
    directory = picked;
    return true;
}

void openProgramReadme()
{
    // The home page is the README that sits next to the executable. Each of the two failures gets
    // its own message.
    const QString readme = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("README.md"));
    if (!QFileInfo::exists(readme))
        ShowMessage(QStringLiteral("Can not open the home page: %1 is missing.").arg(readme));
    else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(readme)))
        ShowMessage(QStringLiteral("Can not open the home page: no application opens %1.").arg(readme));
}

} // namespace

int ShowDesktopMessageBox(const TMessageRequest &request)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(request.title);
    box.setIcon(iconOf(request.type));
    // Texts hold names from the phone and from the PC: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(withLineBreaks(request.text));

    // Button to dialog result. The clicked button is looked up here after exec, so every button
    // added must be entered.
    std::map<QAbstractButton *, int> results;
    auto add = [&](int flag, QMessageBox::StandardButton standard, int result) {
        if (request.buttons & flag)
            results[box.addButton(standard)] = result;
    };
    add(mbYes, QMessageBox::Yes, mrYes);
    add(mbNo, QMessageBox::No, mrNo);
    add(mbOK, QMessageBox::Ok, mrOk);
    add(mbCancel, QMessageBox::Cancel, mrCancel);
    if (request.buttons & mbAll)
        results[box.addButton(QStringLiteral("All"), QMessageBox::YesRole)] = mrAll;
    if (results.empty())
        results[box.addButton(QMessageBox::Ok)] = mrOk;

    const int onEscape = escapeResult(request.buttons);
    for (const auto &[button, result] : results) {
        // Only push buttons can be the default; a button that fails the cast is left as it is.
        if (result == request.defaultResult)
            if (auto *push = qobject_cast<QPushButton *>(button))
                box.setDefaultButton(push);
        if (result == onEscape)
            box.setEscapeButton(button);
    }

    box.exec();
    const auto found = results.find(box.clickedButton());
    // clickedButton is null when the box closes without a button, or when no escape button was
    // set. In that case, and for a button not in the map, the answer is the escape result.
    return found != results.end() ? found->second : onEscape;
}

void InstallDesktopPrompts()
{
    SetMessageBoxFunc(ShowDesktopMessageBox);
    SetSelectFolderFunc(selectFolderInDialog);
    SetHomePageFunc(openProgramReadme);
}
