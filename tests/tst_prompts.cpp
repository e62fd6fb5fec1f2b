/*
 * Tests the device library's prompt and file helpers: confirmation boxes answered through a
 * scripted message-box hook, whether a path exists on the PC or on the device folder, folder
 * choice through a swapped-in picker, the home-page hook, and recursive folder deletion. The
 * message-box, select-folder and home-page hooks are process-wide, so each test installs its own
 * and puts the previous one back before it ends. initTestCase must run first: it builds the device
 * folder, points the environment at it and starts the library, and the device-path tests rely on
 * that folder. Snapshots of folder trees, taken without following links, show that deletion
 * touched nothing it should not.
 */
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "device/Prompts.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Message boxes answered from a script; every request is kept.
class TScriptedAnswers {
public:
    // Answers are handed out in order, one per prompt; once the script runs out, each further
    // prompt gets -1, which matches no button, so an unexpected prompt makes the result checks
    // fail.
    explicit TScriptedAnswers(QList<int> answers) : answers(std::move(answers))
    {
        // The hook that was installed before is kept so the destructor can put it back; the lambda
        // captures this, so the object must stay alive for as long as the hook is installed.
        previous = SetMessageBoxFunc([this](const TMessageRequest &request) {
            asked << request;
            // this-> is needed here: inside the constructor the name answers alone is the
            // moved-from parameter, not the member. For example, script({mrYes}) answers mrYes to
            // the first prompt and -1 to a second.
            return this->answers.isEmpty() ? -1 : this->answers.takeFirst();
        });
    }
    // Puts the earlier hook back, so one test's script never answers another test's prompts.
    ~TScriptedAnswers() { SetMessageBoxFunc(previous); }
    // Copying is deleted because the installed lambda holds the original's this: a copy would
    // record nothing, and two destructors would each restore the hook.
    TScriptedAnswers(const TScriptedAnswers &) = delete;
    TScriptedAnswers &operator=(const TScriptedAnswers &) = delete;

    // Every request in the order asked, including those answered with -1, so tests can count
    // prompts.
    QList<TMessageRequest> asked;

private:
    QList<int> answers;
    TMessageBoxFunc previous;
};

// True only when the whole content was written; the default content "x" is what snapshots of such
// files show.
bool writeFile(const QString &path, const QByteArray &bytes = "x")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Everything below a folder without following links: a file's content, "<dir>",
// "-> target" for a link, "<special>" for anything else.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    // A QMap keyed by relative path is sorted, so two snapshots compare equal whatever order the
    // iterator visits entries in.
    QMap<QString, QByteArray> entries;
    // Hidden and System are needed so dotfiles, dangling links and FIFOs are listed too; without
    // them, removals of those entries would go unseen.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        struct stat st;
        // lstat reports a link as itself rather than its target; an entry that vanishes between
        // listing and lstat is recorded as "<gone>".
        if (lstat(QFile::encodeName(path).constData(), &st) != 0)
            entries[relative] = "<gone>";
        else if (S_ISLNK(st.st_mode))
            entries[relative] = "-> " + QFile::encodeName(QFile::symLinkTarget(path));
        else if (S_ISDIR(st.st_mode))
            entries[relative] = "<dir>";
        else if (S_ISREG(st.st_mode)) {
            QFile file(path);
            entries[relative] = file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>";
        } else
            entries[relative] = "<special>";
    }
    return entries;
}

// Uses lstat, so a dangling link or a link to a removed folder still counts as existing.
bool exists(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

class TestPrompts : public QObject {
    Q_OBJECT

    QTemporaryDir phoneBase;
    // Root of the device folder, holding S/d and S/x.txt for the device-path tests.
    QString phone;

private slots:
    void initTestCase()
    {
        QVERIFY(phoneBase.isValid());
        phone = phoneBase.filePath(QStringLiteral("phone"));
        QVERIFY(QDir().mkpath(phone + QStringLiteral("/S/d")));
        QVERIFY(writeFile(phone + QStringLiteral("/S/x.txt")));
        qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
        QVERIFY2(QFile::exists(DefaultDeviceLibraryPath()), "libkestrix.so is not next to the test");
        QVERIFY(InitDeviceLibrary(nullptr, nullptr));
    }

    void confirmDelete_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("Yes") << mrYes << true;
        QTest::newRow("No") << mrNo << false;
        // Closing the box answers mrCancel; only mrYes confirms.
        QTest::newRow("closed") << mrCancel << false;
    }
    void confirmDelete()
    {
        QFETCH(int, answer);
        QFETCH(bool, confirmed);
        TScriptedAnswers script({answer});
        // Names are separated by "\r", and the message text puts the same separator between the
        // question and the list.
        QCOMPARE(ConfirmDelete(QStringLiteral("a.txt\rb.txt")), confirmed);
        QCOMPARE(script.asked.size(), 1);
        const TMessageRequest &r = script.asked.first();
        QCOMPARE(r.title, QStringLiteral("Confirm"));
        QCOMPARE(r.text, QStringLiteral("Delete file ?\ra.txt\rb.txt"));
        QCOMPARE(r.buttons, mbYes | mbNo);
        QCOMPARE(r.defaultResult, mrYes);
        QCOMPARE(r.type, TMsgDlgType::mtConfirmation);
    }

    void confirmOverwrite_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("target"); // relative to a folder holding file "f" and folder "d"
        // With answer 0 the script is empty, so any prompt would be both answered with -1 and
        // counted.
        QTest::addColumn<int>("answer");     // 0: no prompt expected
        QTest::addColumn<bool>("copy");
        QTest::addColumn<int>("modeAfter");
        // mode is read and updated: under mrAll nothing is tested or asked; under mrYes or mrNo an
        // existing target is asked about, and the answer becomes the new mode, so All silences
        // later calls and Cancel refuses this copy.
        QTest::newRow("All: no test, no prompt") << mrAll << "f" << 0 << true << mrAll;
        QTest::newRow("earlier Yes asks again") << mrYes << "f" << mrYes << true << mrYes;
        QTest::newRow("missing target under No") << mrNo << "missing" << 0 << true << mrNo;
        QTest::newRow("missing target under Yes") << mrYes << "missing" << 0 << true << mrYes;
        QTest::newRow("answer Yes") << mrNo << "f" << mrYes << true << mrYes;
        QTest::newRow("answer No") << mrNo << "f" << mrNo << false << mrNo;
        QTest::newRow("answer Cancel") << mrYes << "f" << mrCancel << false << mrCancel;
        QTest::newRow("answer All") << mrNo << "f" << mrAll << true << mrAll;
        // A path ending in a slash and a plain PC folder both count as not existing, so the copy
        // goes ahead without a prompt.
        QTest::newRow("folder path never asked") << mrNo << "d/" << 0 << true << mrNo;
        QTest::newRow("PC folder is not a file") << mrNo << "d" << 0 << true << mrNo;
    }
    void confirmOverwrite()
    {
        QFETCH(int, mode);
        QFETCH(QString, target);
        QFETCH(int, answer);
        QFETCH(bool, copy);
        QFETCH(int, modeAfter);
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("f"))));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("d")));
        const QString path = dir.path() + QLatin1Char('/') + target;

        TScriptedAnswers script(answer ? QList<int>{answer} : QList<int>{});
        int32_t m = mode;
        QCOMPARE(ConfirmOverwrite(path, m), copy);
        QCOMPARE(m, modeAfter);
        QCOMPARE(script.asked.size(), answer ? 1 : 0);
        if (answer) {
            const TMessageRequest &r = script.asked.first();
            QCOMPARE(r.title, QStringLiteral("Confirm"));
            QCOMPARE(r.text, QStringLiteral("Overwrite File:") + path);
            QCOMPARE(r.buttons, mbYes | mbNo | mbCancel | mbAll);
            QCOMPARE(r.defaultResult, mrYes);
        }
    }

    void confirmOverwriteOnTheDevice()
    {
        TScriptedAnswers script({mrNo});
        int32_t mode = mrNo;
        // Device paths use backslashes; under mrNo the existing x.txt is asked about and the No
        // answer refuses, while the missing new.txt is copied without a prompt, giving one request
        // in all.
        QVERIFY(!ConfirmOverwrite(QStringLiteral("\\S\\x.txt"), mode));
        QVERIFY(ConfirmOverwrite(QStringLiteral("\\S\\new.txt"), mode));
        QCOMPARE(script.asked.size(), 1);
        QCOMPARE(script.asked.first().text, QStringLiteral("Overwrite File:\\S\\x.txt"));
    }

    void pathExistsOnThePc_data()
    {
        QTest::addColumn<QString>("path"); // relative to the fixture folder
        QTest::addColumn<bool>("exists");
        QTest::newRow("file") << "f" << true;
        QTest::newRow("folder") << "d" << false;
        QTest::newRow("folder with slash") << "d/" << false;
        QTest::newRow("missing") << "missing" << false;
        QTest::newRow("missing folder on the way") << "nodir/f" << false;
        QTest::newRow("file used as a folder") << "f/g" << false;
        // On the PC a backslash is an ordinary name character, so this names a file that exists.
        QTest::newRow("name ending in a backslash") << "odd\\" << true;
        QTest::newRow("link to a file") << "linkToFile" << true;
        // Links count as existing whatever they point to, even nothing or a folder, while a real
        // folder does not.
        QTest::newRow("dangling link") << "dangling" << true;
        QTest::newRow("link to a folder") << "linkToDir" << true;
        QTest::newRow("fifo") << "fifo" << true;
    }
    void pathExistsOnThePc()
    {
        QFETCH(QString, path);
        QFETCH(bool, exists);
        QTemporaryDir dir;
        const QString d = dir.path() + QLatin1Char('/');
        QVERIFY(writeFile(d + "f"));
        QVERIFY(writeFile(d + "odd\\"));
        QVERIFY(QDir(d).mkdir("d"));
        QVERIFY(QFile::link(d + "f", d + "linkToFile"));
        QVERIFY(QFile::link(d + "nowhere", d + "dangling"));
        QVERIFY(QFile::link(d + "d", d + "linkToDir"));
        QCOMPARE(mkfifo(QFile::encodeName(d + "fifo").constData(), 0600), 0);
        QCOMPARE(PathExists(d + path), exists);
    }

    void pathExistsOnTheDevice_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("exists");
        QTest::newRow("file") << R"(\S\x.txt)" << true;
        QTest::newRow("missing") << R"(\S\none.txt)" << false;
        // A folder path with a trailing backslash, the root and an empty path all answer false.
        QTest::newRow("folder path") << R"(\S\d\)" << false;
        QTest::newRow("root") << R"(\)" << false;
        QTest::newRow("empty") << "" << false;
    }
    void pathExistsOnTheDevice()
    {
        QFETCH(QString, path);
        QFETCH(bool, exists);
        QCOMPARE(PathExists(path), exists);
    }

    void selectFolder_data()
    {
        // The "@" in directory, offered and after is replaced by the temporary folder's path
        // before the call.
        QTest::addColumn<QString>("directory"); // "@" stands for an existing folder
        QTest::addColumn<bool>("pick");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<QString>("after");
        QTest::newRow("existing folder, cancel") << "@" << false << "@" << false << "@";
        // Anything that is not an existing absolute PC folder is emptied before the picker sees
        // it, and stays empty when the picker is cancelled.
        QTest::newRow("missing folder emptied") << "/no/such/folder" << false << "" << false << "";
        QTest::newRow("a file is not a folder") << "@/file" << false << "" << false << "";
        QTest::newRow("device path emptied") << R"(\S\)" << false << "" << false << "";
        QTest::newRow("relative path emptied") << "." << false << "" << false << "";
        // The picker writes /picked into the directory it is given and answers true, and both
        // reach the caller.
        QTest::newRow("pick") << "" << true << "" << true << "/picked";
    }
    void selectFolder()
    {
        QFETCH(QString, directory);
        QFETCH(bool, pick);
        QFETCH(QString, offered);
        QFETCH(bool, chosen);
        QFETCH(QString, after);
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("file")));
        for (QString *s : {&directory, &offered, &after})
            s->replace(QLatin1Char('@'), dir.path());

        QStringList calls;
        const TSelectFolderFunc previous =
            SetSelectFolderFunc([&](const QString &caption, const QString &root, QString &directory) {
                calls << caption << root << directory;
                if (pick)
                    directory = QStringLiteral("/picked");
                return pick;
            });
        const bool result = SelectFolder(QStringLiteral("Select folder"), QStringLiteral("/root"), directory);
        // Restored before the checks, since a failing QCOMPARE returns at once and would leave
        // this picker installed.
        SetSelectFolderFunc(previous);

        QCOMPARE(result, chosen);
        QCOMPARE(directory, after);
        QCOMPARE(calls, (QStringList{"Select folder", "/root", offered}));
    }

    void selectFolderWithoutPickerAnswersFalse()
    {
        // With no picker the call answers false and still empties the directory.
        const TSelectFolderFunc previous = SetSelectFolderFunc(nullptr);
        QString directory = QStringLiteral("/no/such/folder");
        QVERIFY(!SelectFolder(QStringLiteral("Select folder"), QString(), directory));
        QVERIFY(directory.isEmpty());
        SetSelectFolderFunc(previous);
    }

    void openHomePage()
    {
        const THomePageFunc previous = SetHomePageFunc(nullptr);
        // With no hook installed, the call does nothing and does not fail.
        OpenHomePage(); // nothing installed: nothing happens
        int opened = 0;
        SetHomePageFunc([&opened] { ++opened; });
        OpenHomePage();
        SetHomePageFunc(previous);
        QCOMPARE(opened, 1);
    }

    void deleteFolderTree_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("plain") << "";
        QTest::newRow("trailing slash") << "/";
        QTest::newRow("trailing slashes") << "//";
    }
    // Hidden entries go; links inside are removed, never followed; a link loop
    // and a FIFO do not stop the removal.
    void deleteFolderTree()
    {
        QFETCH(QString, suffix);
        QTemporaryDir base;
        const QString tree = base.filePath("tree");
        const QString outside = base.filePath("outside");
        QVERIFY(QDir().mkpath(tree + "/.hidden/sub/deeper"));
        QVERIFY(QDir().mkpath(tree + "/empty"));
        QVERIFY(QDir().mkpath(outside + "/inner"));
        QVERIFY(writeFile(outside + "/keep.txt"));
        QVERIFY(writeFile(outside + "/inner/keep2.txt"));
        QVERIFY(writeFile(tree + "/a.txt"));
        QVERIFY(writeFile(tree + "/.dotfile"));
        QVERIFY(writeFile(tree + "/.hidden/sub/deeper/x"));
        QVERIFY(QFile::link(outside, tree + "/linkToOutside"));
        QVERIFY(QFile::link(outside + "/keep.txt", tree + "/.hidden/linkToFile"));
        // A link to ".." inside .hidden leads back into the tree, a loop that a removal following
        // links would never leave.
        QVERIFY(QFile::link("..", tree + "/.hidden/loop"));
        QCOMPARE(mkfifo(QFile::encodeName(tree + "/fifo").constData(), 0600), 0);
        // Taken before the removal, so any change made through the links inside the tree shows up
        // in the comparison.
        const auto outsideBefore = snapshot(outside);

        // One and two trailing slashes are accepted the same as none.
        QVERIFY(DeleteFolderTree(tree + suffix));
        QVERIFY(!exists(tree));
        QCOMPARE(snapshot(outside), outsideBefore);
    }

    void deleteFolderTreeLeavesATopLevelLink_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("plain") << "";
        QTest::newRow("trailing slash") << "/";
    }
    // A link given as the folder is left alone: neither the link nor what it points to changes,
    // yet the call answers true.
    void deleteFolderTreeLeavesATopLevelLink()
    {
        QFETCH(QString, suffix);
        QTemporaryDir base;
        const QString target = base.filePath("target");
        QVERIFY(QDir().mkpath(target + "/sub"));
        QVERIFY(writeFile(target + "/sub/keep.txt"));
        QVERIFY(QFile::link(target, base.filePath("link")));
        const auto before = snapshot(base.path());

        QVERIFY(DeleteFolderTree(base.filePath("link") + suffix));
        QCOMPARE(snapshot(base.path()), before);
    }

    void deleteFolderTreeRefuses_data()
    {
        QTest::addColumn<QString>("path"); // relative to a base holding a/dir/f and a/g
        QTest::newRow("missing folder") << "a/none";
        QTest::newRow("missing parent") << "none/dir";
        QTest::newRow("a file") << "a/g";
        QTest::newRow("ends in dot") << "a/dir/.";
        QTest::newRow("ends in dot-dot") << "a/dir/..";
    }
    void deleteFolderTreeRefuses()
    {
        QFETCH(QString, path);
        QTemporaryDir base;
        QVERIFY(QDir().mkpath(base.filePath("a/dir")));
        QVERIFY(writeFile(base.filePath("a/dir/f")));
        QVERIFY(writeFile(base.filePath("a/g")));
        const auto before = snapshot(base.path());

        // The result is true even here, so a refusal is seen only in the unchanged snapshot.
        QVERIFY(DeleteFolderTree(base.filePath(path)));
        QCOMPARE(snapshot(base.path()), before);
    }

    // What the system refuses to delete stays, and so do the folders above it.
    void deleteFolderTreeKeepsWhatCannotBeDeleted()
    {
        // The superuser is not bound by permission bits, so the locked folder could not hold its
        // file.
        if (geteuid() == 0)
            QSKIP("permissions do not bind the superuser");
        QTemporaryDir base;
        const QString tree = base.filePath("tree");
        QVERIFY(QDir().mkpath(tree + "/locked"));
        QVERIFY(QDir().mkpath(tree + "/free/sub"));
        QVERIFY(writeFile(tree + "/locked/stays"));
        QVERIFY(writeFile(tree + "/free/sub/goes"));
        QVERIFY(writeFile(tree + "/goes"));
        // Without write permission nothing can be removed from locked, so locked, its file and
        // tree itself must stay, while everything else goes.
        QCOMPARE(chmod(QFile::encodeName(tree + "/locked").constData(), 0555), 0);

        QVERIFY(DeleteFolderTree(tree));
        // Write permission is given back before the comparison, so the temporary folder can still
        // be removed if the comparison fails.
        chmod(QFile::encodeName(tree + "/locked").constData(), 0755);
        QCOMPARE(snapshot(tree), (QMap<QString, QByteArray>{{"locked", "<dir>"}, {"locked/stays", "x"}}));
    }
};

// No window is needed: every prompt and picker goes through the hooks.
QTEST_GUILESS_MAIN(TestPrompts)
#include "tst_prompts.moc"
