// The track list's copy plan: the device path and PC file that each checked track
// gets, and their byte total, against the stand-in library on a temporary phone.
#include "support/EngineHarness.h"
#include "ui/uSongList.h"

#include <QTest>

// Checks CollectCheckedTracks: it appends a device path and a PC file name to the lists for every
// checked track, skips unchecked ones, and returns the summed size of the tracks it finds on the
// phone.
class TestSongList : public QObject {
    Q_OBJECT
private slots:
    // Each row's device path is MediaDir followed by the location without its leading colon, with
    // colons turned into backslashes. The PC name is folder/Title_Artist_Album plus the location's
    // extension.
    void collectCheckedTracks_data()
    {
        QTest::addColumn<QString>("mediaDir");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("fields"); // title, location, album, artist
        // When content is empty nothing is written to the phone, so that track adds 0 to the
        // total.
        QTest::addColumn<QByteArray>("content"); // of the track on the phone; empty: not there
        QTest::addColumn<QString>("devicePath");
        QTest::addColumn<QString>("pcName");
        const QString music = QStringLiteral(":iTunes_Control:Music:F01:ABCD.mp3");
        // Worked case: ":iTunes_Control:Music:F01:ABCD.mp3" under "\" gives
        // "\iTunes_Control\Music\F01\ABCD.mp3". Title "Song", artist "Artist" and album "Album"
        // give "Song_Artist_Album.mp3", joined to the folder with one slash.
        QTest::newRow("plain media root") << "\\" << "/pc/out"
                                          << QStringList{"Song", music, "Album", "Artist"} << QByteArray(300, 'm')
                                          << "\\iTunes_Control\\Music\\F01\\ABCD.mp3"
                                          << "/pc/out/Song_Artist_Album.mp3";
        QTest::newRow("jailbroken media root")
            << "\\private\\var\\mobile\\Media\\" << "/pc/out/" << QStringList{"Song", music, "Album", "Artist"}
            << QByteArray(7, 'j') << "\\private\\var\\mobile\\Media\\iTunes_Control\\Music\\F01\\ABCD.mp3"
            << "/pc/out/Song_Artist_Album.mp3";
        QTest::newRow("invalid characters in the fields")
            << "\\" << "/pc" << QStringList{"AC/DC: Live?", music, "a<b>|c", "x\\y*"} << QByteArray()
            << "\\iTunes_Control\\Music\\F01\\ABCD.mp3" << "/pc/AC-DC- Live-_x-y-_a-b--c.mp3";
        // The dot in the folder "F.02" starts no extension, because the last dot is looked for in
        // the location's final name only.
        QTest::newRow("no extension") << "\\" << "/pc" << QStringList{"T", ":Music:F.02:NOEXT", "B", "A"}
                                      << QByteArray() << "\\Music\\F.02\\NOEXT" << "/pc/T_A_B";
        QTest::newRow("extension from the last dot") << "\\" << "/pc" << QStringList{"T", ":M:a.b.m4a", "B", "A"}
                                                     << QByteArray() << "\\M\\a.b.m4a" << "/pc/T_A_B.m4a";
        // The extension is everything after the last dot, ".a/b". Its slash becomes a dash like
        // any other invalid character. The empty album and artist leave two bare underscores.
        QTest::newRow("a separator in the extension makes no subfolder")
            << "\\" << "/pc" << QStringList{"T", ":M:x.a/b", "", ""} << QByteArray() << "\\M\\x.a/b"
            << "/pc/T__.a-b";
    }
    void collectCheckedTracks()
    {
        QFETCH(QString, mediaDir);
        QFETCH(QString, folder);
        QFETCH(QStringList, fields);
        QFETCH(QByteArray, content);
        QFETCH(QString, devicePath);
        QFETCH(QString, pcName);
        EngineHarness h;
        // MediaDir is global state that CollectCheckedTracks reads. It is cleared at the end so
        // one row's root does not carry into the next.
        MediaDir = mediaDir;
        if (!content.isEmpty())
            h.writeDeviceFile(devicePath, content);
        // The field order is title, location, album, artist, then the checked flag. Here 1 means
        // checked.
        const TSongRec checked{fields[0], fields[1], fields[2], fields[3], 1};
        TSongRec unchecked = checked;
        unchecked.Title = QStringLiteral("left out");
        unchecked.Checked = 0;
        // The unchecked track comes first and must leave no entry. The checked track appears
        // twice, and both copies are listed and counted.
        TSongList songs{unchecked, checked, checked};
        // The lists start with "kept" to show that the function appends to them rather than
        // replacing them.
        QStringList devList{"kept"};
        QStringList pcList{"kept"};
        const int64_t total = CollectCheckedTracks(songs, devList, pcList, folder, h.eng());
        QCOMPARE(devList, (QStringList{"kept", devicePath, devicePath}));
        QCOMPARE(pcList, (QStringList{"kept", pcName, pcName}));
        // Two checked copies of a 300-byte track give 600. A track that is not on the phone gives
        // 0.
        QCOMPARE(total, int64_t(2 * content.size()));
        MediaDir.clear();
    }
};

QTEST_MAIN(TestSongList)
#include "tst_songlist.moc"
