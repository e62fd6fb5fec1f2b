// The cache of type names and icons by extension.
#include "ui/FileAssociationDetails.h"

#include <QMimeDatabase>
#include <QTest>

#include <stdexcept>

namespace {
// One call of the cache: a name and whether it is a folder.
struct Lookup {
    // File or folder name handed to AddFile, as the list would pass it.
    QString name;
    // Chooses the flags that add passes: 16 for a folder, 128 for a file.
    bool folder = false;
};

// Returns true once any pixel has a nonzero alpha. A null pixmap converts to an image of height
// zero, so the loops never run and the result is false.
bool hasPicture(const QPixmap &pixmap)
{
    const QImage image = pixmap.toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return true;
    return false;
}
} // namespace
// Registers QList<Lookup> with the meta-type system, which QTest::addColumn and QFETCH need for
// the "lookups" column.
Q_DECLARE_METATYPE(QList<Lookup>)

class TestFileAssociationDetails : public QObject {
    Q_OBJECT

    // A cache whose desktop answers "type of <key>" and counts the questions.
    struct CountingCache {
        // The cache under test. Its Fetch is replaced in the constructor, so it never reaches the
        // desktop.
        TFileAssociationDetails cache;
        // Every key passed to Fetch, in call order, including keys whose fetch throws.
        QStringList asked;
        CountingCache()
        {
            // The lambda captures this, so the recorded keys land in this object's list; the
            // fixture is used only as a local and is never copied.
            cache.Fetch = [this](const QString &ext, int32_t) {
                asked << ext;
                // A name such as "x.bad" reaches Fetch as the upper-cased key ".BAD", which makes
                // this fetch throw.
                if (ext == ".BAD")
                    throw std::runtime_error("no answer");
                // Returns a 32x32 large icon and a 16x16 small icon, so the icon lists get one
                // element per successful fetch.
                return TFileTypeInfo{"type of " + ext, QPixmap(32, 32), QPixmap(16, 16)};
            };
        }
        // Returns the index that AddFile gives, which is the position of the key's element in the
        // cache's parallel lists.
        int32_t add(const Lookup &l) { return cache.AddFile(l.name, l.folder ? 16 : 128); }
    };

private slots:
    // Each row gives names in call order, the index each call must return, and the keys Fetch must
    // be asked, each once and in first-seen order.
    void sharing_data()
    {
        QTest::addColumn<QList<Lookup>>("lookups");
        QTest::addColumn<QList<int>>("indices");
        QTest::addColumn<QStringList>("asked");
        // "a.txt" and "B.TXT" both become key ".TXT": one fetch, and both names get index 0.
        QTest::newRow("case of the extension") << QList<Lookup>{{"a.txt"}, {"B.TXT"}} << QList<int>{0, 0}
                                               << QStringList{".TXT"};
        // A folder's key is ".EQWRE3TE" whatever its name, so "photos.jpg" as a folder takes 0,
        // "x.jpg" takes 1 under ".JPG", and "Music" reuses 0.
        QTest::newRow("a folder named like a file") << QList<Lookup>{{"photos.jpg", true}, {"x.jpg"}, {"Music", true}}
                                                    << QList<int>{0, 1, 0} << QStringList{".EQWRE3TE", ".JPG"};
        // A name without a dot has the empty key, so "README" and "Makefile" share element 0 and
        // "a.txt" starts element 1.
        QTest::newRow("no extension") << QList<Lookup>{{"README"}, {"Makefile"}, {"a.txt"}} << QList<int>{0, 0, 1}
                                      << QStringList{"", ".TXT"};
        // A file whose extension upper-cases to the folder key shares the folder's element: all
        // three names get 0.
        QTest::newRow("the folder key as a file") << QList<Lookup>{{"D", true}, {".eqwre3te"}, {"x.EqWrE3tE"}}
                                                  << QList<int>{0, 0, 0} << QStringList{".EQWRE3TE"};
        // Only the text from the last dot counts: "a.tar.gz" and "b.gz" share ".GZ" at 0, and
        // "c.tar" gets ".TAR" at 1.
        QTest::newRow("the extension after the last dot") << QList<Lookup>{{"a.tar.gz"}, {"b.gz"}, {"c.tar"}}
                                                          << QList<int>{0, 0, 1} << QStringList{".GZ", ".TAR"};
        // A backslash or colon after the last dot leaves no extension, so both names share the
        // empty key with "plain".
        QTest::newRow("a backslash or colon after the dot") << QList<Lookup>{{"a.b\\c"}, {"a.b:c"}, {"plain"}}
                                                            << QList<int>{0, 0, 0} << QStringList{""};
        QTest::newRow("only a to z change case") << QList<Lookup>{{"a.\u00e4"}, {"b.\u00c4"}} << QList<int>{0, 0}
                                                 << QStringList{".\u00e4"};
    }
    // Each key is asked once; every later name with that key gets its element.
    void sharing()
    {
        // Expected indices for this row.
        QFETCH(QList<Lookup>, lookups);
        QFETCH(QList<int>, indices);
        QFETCH(QStringList, asked);
        // A fresh cache per row, so indices start at 0.
        CountingCache c;
        QList<int> got;
        // Adds each lookup in order and keeps every returned index.
        for (const Lookup &l : lookups)
            got << c.add(l);
        QCOMPARE(got, indices);
        // Each key fetched exactly once, in first-use order.
        QCOMPARE(c.asked, asked);
        // One Extensions element per successful fetch.
        QCOMPARE(c.cache.Extensions().size(), asked.size());
        // The last name's element holds the description fetched for its key; asked.value(i) is
        // that key because each fetch appends in order.
        QCOMPARE(c.cache.Descriptions().value(indices.last()), "type of " + asked.value(indices.last()));
    }

    // A fetch that fails appends nothing: indices keep naming their own key's element.
    void failingFetchKeepsStep()
    {
        // Checks that a throwing fetch leaves the cache unchanged.
        CountingCache c;
        // Sizes of the four parallel lists, which must stay equal for an index to name one key in
        // all of them.
        auto sizes = [&c] {
            return QList<qsizetype>{c.cache.Extensions().size(), c.cache.Descriptions().size(),
                                    c.cache.IconImages().size(), c.cache.DetailImages().size()};
        };
        QCOMPARE(c.add({"a.txt"}), 0);
        // The exception from Fetch passes out of AddFile.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, c.add({"x.bad"}));
        // After the failure each list still holds one element: nothing partial was appended.
        QCOMPARE(sizes(), QList<qsizetype>(4, 1));
        // The next new key takes index 1, not 2.
        QCOMPARE(c.add({"b.jpg"}), 1);
        QCOMPARE(c.cache.Descriptions().at(1), QString("type of .JPG"));
        QCOMPARE(sizes(), QList<qsizetype>(4, 2));
    }

    // A type name longer than 80 characters is stored cut to its first 80.
    void typeNameIsCut()
    {
        TFileAssociationDetails cache;
        // Answers every key with 100 'n' characters and null icons.
        cache.Fetch = [](const QString &, int32_t) { return TFileTypeInfo{QString(100, 'n'), {}, {}}; };
        cache.AddFile("a.txt", 128);
        QCOMPARE(cache.Descriptions().first(), QString(80, 'n'));
    }

    void clearEmptiesEverything()
    {
        // Two elements: ".TXT" and the folder key.
        CountingCache c;
        c.add({"a.txt"});
        c.add({"D", true});
        // All four lists must be emptied together, or indices would point into the wrong elements.
        c.cache.Clear();
        QCOMPARE(c.cache.Extensions().size(), 0);
        QCOMPARE(c.cache.Descriptions().size(), 0);
        QCOMPARE(c.cache.IconImages().size(), 0);
        QCOMPARE(c.cache.DetailImages().size(), 0);
        // After Clear indices start again at 0.
        QCOMPARE(c.add({"b.jpg"}), 0);
    }

    // Names with lower- and upper-case extensions, paired with the MIME type whose comment the
    // desktop gives for them.
    void typeNameOfName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mimeType");
        QTest::newRow("C source") << "main.c" << "text/x-csrc";
        QTest::newRow("C header") << "main.h" << "text/x-chdr";
        QTest::newRow("C++ source") << "main.cpp" << "text/x-c++src";
        QTest::newRow("capital JPG") << "IMG_0001.JPG" << "image/jpeg";
        QTest::newRow("small png") << "scan.png" << "image/png";
        QTest::newRow("video") << "clip.MP4" << "video/mp4";
        QTest::newRow("text") << "notes.txt" << "text/plain";
    }
    // The type name that a row shows is the one of the extension as names have it,
    // although the cache keeps its keys in capitals.
    void typeNameOfName()
    {
        QFETCH(QString, name);
        QFETCH(QString, mimeType);
        // Keeps the desktop Fetch, so the answer comes from the shared MIME database.
        TFileAssociationDetails cache;
        // 128 marks a file.
        const int32_t index = cache.AddFile(name, 128);
        // An upper-case key such as ".JPG" must still yield the comment of image/jpeg.
        QCOMPARE(cache.Descriptions().value(index), QMimeDatabase().mimeTypeForName(mimeType).comment());
    }

    // Expected type names come from the same QMimeDatabase: the empty key is answered as
    // application/octet-stream, and the folder key with flags 16 as inode/directory.
    void desktopAnswer_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("typeName");
        const QMimeDatabase db;
        QTest::newRow("text") << ".TXT" << 128 << db.mimeTypeForFile("x.txt", QMimeDatabase::MatchExtension).comment();
        QTest::newRow("no extension") << "" << 128 << db.mimeTypeForName("application/octet-stream").comment();
        QTest::newRow("folder") << ".EQWRE3TE" << 16 << db.mimeTypeForName("inode/directory").comment();
    }
    // The desktop's answer has icons of the two sizes, also without an icon theme.
    void desktopAnswer()
    {
        QFETCH(QString, ext);
        QFETCH(int, flags);
        QFETCH(QString, typeName);
        // Called directly, without a cache.
        const TFileTypeInfo info = DesktopFileTypeInfo(ext, flags);
        QCOMPARE(info.TypeName, typeName);
        // Both icons come at exactly these sizes.
        QCOMPARE(info.LargeIcon.size(), QSize(32, 32));
        QCOMPARE(info.SmallIcon.size(), QSize(16, 16));
        // Each icon must show at least one non-transparent pixel.
        QVERIFY(hasPicture(info.LargeIcon));
        QVERIFY(hasPicture(info.SmallIcon));
    }
};

// Creates the application object and runs every private slot. The moc include below is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestFileAssociationDetails)
#include "tst_fileassociationdetails.moc"
