/*
 * Data-driven QtTest cases for the device helper functions: file name checks and replacement,
 * display paths under RootDir, keyword and mask matching with its error text, folder detection,
 * depth ordering, relative paths, size formatting and splitting. Each _data slot builds named
 * columns and rows, and the slot of the same name fetches them and compares results. Two of the
 * helpers read global state, RootDir and the default QLocale. The tests set that state just before
 * the call, and cleanup resets both after every test function.
 */
#include "device/DevHelpers.h"
#include "device/DevTypes.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QTest>

#include <limits>

class TestDevHelpers : public QObject {
    Q_OBJECT
private slots:
    // This runs after every test function; without it, the German locale from
    // formatSizeFollowsLocale or a root from displayPath would change the results of later rows.
    void cleanup()
    {
        RootDir.clear();
        QLocale::setDefault(QLocale::c());
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("replaced");
        QTest::newRow("double quote is allowed") << "say \"hi\"" << true << "say \"hi\"";
        QTest::newRow("empty") << "" << true << "";
        QTest::newRow("control characters allowed") << "a\tb\x01" << true << "a\tb\x01";
        // Each invalid character becomes a dash, one for one; the "all eight" row lists every
        // character the rows expect to be rejected.
        QTest::newRow("colon") << "a:b" << false << "a-b";
        QTest::newRow("vertical bar") << "a|b" << false << "a-b";
        QTest::newRow("all eight") << R"(1*2/3:4<5>6?7\8|9)" << false << "1-2-3-4-5-6-7-8-9";
    }
    void fileNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QFETCH(QString, replaced);
        // Validity is checked first, because ReplaceInvalidChars rewrites name in place.
        QCOMPARE(IsValidFileName(name), valid);
        ReplaceInvalidChars(name);
        QCOMPARE(name, replaced);
    }

    void displayPath_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shown");
        QTest::newRow("storage folder itself") << R"(\S\)" << R"(\S\)" << R"(\)";
        QTest::newRow("folder inside") << R"(\S\)" << R"(\S\a\b.txt)" << R"(\a\b.txt)";
        QTest::newRow("PC path unchanged") << R"(\S\)" << R"(x\S\y)" << R"(x\S\y)";
        // With an empty RootDir nothing is stripped.
        QTest::newRow("before first connection") << "" << R"(\S\a)" << R"(\S\a)";
        QTest::newRow("bare root") << R"(\)" << R"(\a\b)" << R"(\a\b)";
        QTest::newRow("case matters") << R"(\S\)" << R"(\s\a)" << R"(\s\a)";
        QTest::newRow("a folder inside with the same name") << R"(\S\)" << R"(\S\x\S\y)" << R"(\x\S\y)";
        QTest::newRow("only the leading root") << R"(\a\a\)" << R"(\a\a\a\)" << R"(\a\)";
        QTest::newRow("root not at the start") << R"(\S\)" << R"(\x\S\y)" << R"(\x\S\y)";
    }
    void displayPath()
    {
        QFETCH(QString, root);
        QFETCH(QString, path);
        QFETCH(QString, shown);
        // DeviceDisplayPath reads the global RootDir, so each row sets it, and cleanup clears it.
        RootDir = root;
        QCOMPARE(DeviceDisplayPath(path), shown);
    }

    void matchKeyword_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("matches");
        // The matches column is only checked when errorAt is 0.
        QTest::addColumn<int>("errorAt"); // 0: no mask error

        // Plain keys are searched as case-insensitive substrings, while mask keys must cover the
        // whole name, as in "whole name must match".
        QTest::newRow("substring, any case") << "MyDoc.txt" << "doc" << true << 0;
        // Keys are not trimmed: blank or control-only keys match nothing, and " doc" fails on
        // "MyDoc".
        QTest::newRow("blank key") << "a b" << "   " << false << 0;
        QTest::newRow("control-only key") << "a\tb" << "\t\x01 " << false << 0;
        QTest::newRow("key keeps its blanks") << "MyDoc" << " doc" << false << 0;
        // Case folding stops short of these letters, so an upper-case and a lower-case A with
        // diaeresis differ.
        QTest::newRow("no Unicode folding") << QStringLiteral("\u00C4BC") << QStringLiteral("\u00E4bc") << false << 0;
        QTest::newRow("star extension") << "a.txt" << "*.TXT" << true << 0;
        QTest::newRow("question after star adds nothing") << "a" << "a*?" << true << 0;
        QTest::newRow("star then questions") << "a" << "*??" << true << 0;
        QTest::newRow("question counts elsewhere") << "ab" << "a?c" << false << 0;
        QTest::newRow("question is one character") << "abc" << "A??" << true << 0;
        QTest::newRow("whole name must match") << "abcd" << "a?c" << false << 0;
        // The star must give back characters: with the star empty, b matches 'b' and ? matches
        // 'c', but "bd" is left over; with the star taking "bc", b then ? match "bd".
        QTest::newRow("star backtracks") << "abcbd" << "a*b?" << true << 0;
        QTest::newRow("set then star") << "Beta" << "[ab]*" << true << 0;
        // Set members and ranges compare without case, so 'b' falls in [A-c] and 'B' is excluded
        // by [!a-c].
        QTest::newRow("range") << "b" << "[A-c]" << true << 0;
        QTest::newRow("outside range") << "d" << "[a-c]" << false << 0;
        QTest::newRow("negated range") << "d" << "[!a-c]" << true << 0;
        QTest::newRow("negated member") << "B" << "[!a-c]" << false << 0;
        QTest::newRow("trailing dash is a member") << "-" << "[a-]" << true << 0;
        QTest::newRow("latin-1 range") << QStringLiteral("\u00E9") << QStringLiteral("[\u00E0-\u00FF]") << true << 0;
        // Sets hold only characters up to U+00FF, so a higher character never matches a set and
        // always passes a negated one.
        QTest::newRow("above U+00FF fails a set") << QStringLiteral("\u0101") << QStringLiteral("[\u00E0-\u0200]") << false << 0;
        QTest::newRow("above U+00FF passes a negated set") << QStringLiteral("\u0101") << "[!a]" << true << 0;
        // A literal substring hit is accepted before the key is parsed as a mask: "[" matches
        // "x[y", yet it raises a mask error on "xy".
        QTest::newRow("bracket found literally") << "x[y" << "[" << true << 0;
        QTest::newRow("star found literally") << "a*b" << "*b" << true << 0;
        QTest::newRow("set text found literally") << "[x]" << "[X]" << true << 0;
        const QString grin = QStringLiteral("\U0001F600");
        // The emoji is two UTF-16 units, and ? consumes the pair as one character; "pair as a
        // literal" has ? take the first emoji and the literal match the second.
        QTest::newRow("question takes a whole character") << grin << "?" << true << 0;
        QTest::newRow("two questions need two characters") << grin << "??" << false << 0;
        QTest::newRow("question between letters") << "x" + grin + "y" << "X?Y" << true << 0;
        QTest::newRow("star gives back a whole character") << "a" + grin + "b" + grin << "a*b?" << true << 0;
        QTest::newRow("pair as a literal") << grin + grin << "?" + grin << true << 0;
        QTest::newRow("negated set takes a whole character") << grin << "[!a]" << true << 0;

        // Error positions are 1-based. An unclosed set reports one past the end ("[" gives 2,
        // "a[bc" gives 5, "*[" gives 3), a set left with no usable member reports its ']' (3 in
        // "a[]", 5 in "[z-a]"), and a leading dash reports the dash.
        QTest::newRow("unclosed set") << "xy" << "[" << false << 2;
        QTest::newRow("unclosed set after text") << "xy" << "a[bc" << false << 5;
        QTest::newRow("empty set") << "xy" << "a[]" << false << 3;
        QTest::newRow("negated empty set") << "xy" << "[!]" << false << 3;
        QTest::newRow("reversed range only") << "xy" << "[z-a]" << false << 5;
        QTest::newRow("only members above U+00FF") << "xy" << QStringLiteral("[\u0101]") << false << 3;
        QTest::newRow("dash first") << "xy" << "[-a]" << false << 2;
        QTest::newRow("dash after negation") << "xy" << "[!-a]" << false << 3;
        // The mask is checked even against an empty name, so an invalid key still raises.
        QTest::newRow("error even when name is short") << "" << "*[" << false << 3;

        // Each "**?*x" is a single run of stars and ?, so collapsed has 30 runs, the same as
        // thirty.
        QString thirty, thirtyOne, collapsed;
        for (int i = 0; i < 30; ++i) {
            thirty += "*x";
            collapsed += "**?*x";
        }
        thirtyOne = thirty + "*x";
        QTest::newRow("30 star runs") << "zz" << thirty << false << 0;
        QTest::newRow("stars and ? in a row are one run") << "zz" << collapsed << false << 0;
        // At most 30 star runs are accepted: the 31st star sits at 1-based position 61, because
        // each earlier "*x" takes two characters.
        QTest::newRow("31 star runs") << "zz" << thirtyOne << false << 61;
    }
    void matchKeyword()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QFETCH(bool, matches);
        QFETCH(int, errorAt);
        // A row expecting an error fails if the call returns, and a row expecting a result fails
        // if it throws, showing the message.
        try {
            const bool result = MatchKeyword(name, key);
            QVERIFY2(errorAt == 0, "expected a mask error");
            QCOMPARE(result, matches);
        } catch (const EMaskError &e) {
            QVERIFY2(errorAt != 0, qPrintable(e.message()));
            QCOMPARE(e.message(), QStringLiteral("'%1' is an invalid mask at (%2)").arg(key).arg(errorAt));
        }
    }

    // A recursive matcher tries every split of the name among the stars.
    void matchKeywordNeverBacktracksExponentially()
    {
        // The key has 29 "*a" runs plus "*b", 30 runs and just under the error limit, and the name
        // has no b, so every placement of the stars fails; the 2-second bound catches run time
        // that grows with the number of placements.
        const QString name = QString(5000, QLatin1Char('a'));
        QString key;
        for (int i = 0; i < 29; ++i)
            key += "*a";
        key += "*b";
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!MatchKeyword(name, key));
        QVERIFY2(timer.elapsed() < 2000, "the mask match took too long");
        // Once the name ends in b, the same key must match.
        QVERIFY(MatchKeyword(name + "b", key));
    }

    void hasFolderItem_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<bool>("has");
        QTest::newRow("empty") << QStringList{} << false;
        QTest::newRow("device files") << QStringList{R"(\a\b.txt)", R"(\c)"} << false;
        // A device folder ends in a backslash and a PC folder in a slash, and one such item
        // anywhere in the list is enough; on a PC path a trailing backslash is just part of the
        // name.
        QTest::newRow("device folder last") << QStringList{R"(\a\b.txt)", R"(\a\d\)"} << true;
        QTest::newRow("PC folder") << QStringList{"/home/u/x", "/home/u/d/"} << true;
        QTest::newRow("PC name ending in a backslash") << QStringList{R"(/home/u/odd\)"} << false;
    }
    void hasFolderItem()
    {
        QFETCH(QStringList, list);
        QFETCH(bool, has);
        QCOMPARE(HasFolderItem(list), has);
    }

    void countOf_data()
    {
        QTest::addColumn<QString>("s");
        QTest::addColumn<QString>("ch");
        QTest::addColumn<int>("count");
        QTest::newRow("backslashes") << R"(\a\b\)" << R"(\)" << 3;
        // Only a single-character ch is counted; an empty or longer ch gives 0.
        QTest::newRow("empty ch") << "abc" << "" << 0;
        QTest::newRow("two characters") << "abab" << "ab" << 0;
    }
    void countOf()
    {
        QFETCH(QString, s);
        QFETCH(QString, ch);
        QFETCH(int, count);
        QCOMPARE(CountOf(s, ch), count);
    }

    void compareByDepth_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("order");
        QTest::newRow("folder and its file") << R"(\a\b\)" << R"(\a\b\c.txt)" << 0;
        QTest::newRow("shallower first") << R"(\a\)" << R"(\a\b\)" << -1;
        QTest::newRow("deeper last") << R"(\a\b\c\)" << R"(\a\b.txt)" << 1;
        QTest::newRow("PC paths by slash") << "/a/b" << "/a/b/c" << -1;
    }
    void compareByDepth()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(int, order);
        const QStringList list{first, second};
        // Swapping the indexes must negate the result, so the order is consistent in both
        // directions.
        QCOMPARE(CompareByDepth(list, 0, 1), order);
        QCOMPARE(CompareByDepth(list, 1, 0), -order);
    }

    void relativePath_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("relative");
        QTest::newRow("device below base") << R"(\S\)" << R"(\S\a\b.txt)" << R"(a\b.txt)";
        QTest::newRow("device base without backslash") << R"(\S)" << R"(\S\a)" << "a";
        QTest::newRow("base longer than item") << R"(\S\a\b\)" << R"(\S\a)" << "";
        QTest::newRow("same length") << R"(\S\)" << R"(\T\)" << "";
        QTest::newRow("empty base") << "" << R"(\a\b)" << R"(a\b)";
        QTest::newRow("only one backslash dropped") << "" << R"(\\a)" << R"(\a)";
        QTest::newRow("no prefix test") << R"(\X\)" << R"(\S\a)" << "a";
        QTest::newRow("PC below base") << "/home/u/docs" << "/home/u/docs/x/y.txt" << "x/y.txt";
        QTest::newRow("PC base with slash") << "/home/u/docs/" << "/home/u/docs/x" << "x";
        // On a PC path only a leading slash is dropped; the backslash stays.
        QTest::newRow("PC keeps a backslash") << "/h" << R"(/h\x)" << R"(\x)";
    }
    void relativePath()
    {
        QFETCH(QString, base);
        QFETCH(QString, item);
        QFETCH(QString, relative);
        QCOMPARE(RelativePath(base, item), relative);
    }

    void formatSize_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        // Below 1 MiB sizes are in KB with two decimals, and halves round away from zero: 128/1024
        // = 0.125 gives 0.13, and 640/1024 = 0.625 gives 0.63, not 0.62.
        QTest::newRow("zero") << Q_INT64_C(0) << "0.00 KB";
        QTest::newRow("half rounds up") << Q_INT64_C(128) << "0.13 KB";
        QTest::newRow("half rounds up, not to even") << Q_INT64_C(640) << "0.63 KB";
        QTest::newRow("below a half") << Q_INT64_C(5) << "0.00 KB";
        QTest::newRow("1023 bytes") << Q_INT64_C(1023) << "1.00 KB";
        // The unit is chosen from the byte count before rounding: 1048575 bytes is 1023.999 KB,
        // shown as 1024.00 KB and not as 1.00 MB.
        QTest::newRow("just below 1 MiB") << Q_INT64_C(1048575) << "1024.00 KB";
        QTest::newRow("1 MiB") << Q_INT64_C(1048576) << "1.00 MB";
        QTest::newRow("MB half") << Q_INT64_C(1179648) << "1.13 MB";
        QTest::newRow("terabyte in MB") << Q_INT64_C(1099511627776) << "1048576.00 MB";
        // 2^62 + 2^17 bytes: exactly x.125 MB, beyond what a double rounds reliably.
        QTest::newRow("huge half") << Q_INT64_C(4611686018427518976) << "4398046511104.13 MB";
        // 2^63-1 bytes is just under 2^43 MB and rounds to 8796093022208.00, with no overflow.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8796093022208.00 MB";
        // -128 is -0.125 KB and rounds to -0.13, away from zero.
        QTest::newRow("negative half away from zero") << Q_INT64_C(-128) << "-0.13 KB";
    }
    void formatSize()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(FormatSize(bytes), text);
    }

    void formatSizeGB_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << Q_INT64_C(0) << "0.00";
        QTest::newRow("1 GiB") << Q_INT64_C(1073741824) << "1.00";
        // 1207959552 bytes is 1.125 GiB, shown as 1.13; 1099511627776 is 1024 GiB, printed without
        // a thousands separator.
        QTest::newRow("half rounds up") << Q_INT64_C(1207959552) << "1.13";
        QTest::newRow("no group separator") << Q_INT64_C(1099511627776) << "1024.00";
    }
    void formatSizeGB()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(FormatSizeGB(bytes), text);
    }

    void formatSizeFollowsLocale()
    {
        // The decimal mark follows the default locale, but no group separator appears: "1234,00",
        // not "1.234,00".
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(FormatSize(128), QStringLiteral("0,13 KB"));
        QCOMPARE(FormatSize(Q_INT64_C(1234) * 1048576), QStringLiteral("1234,00 MB"));
        QCOMPARE(FormatSizeGB(Q_INT64_C(1024) * 1073741824), QStringLiteral("1024,00"));
    }

    void split_data()
    {
        QTest::addColumn<QString>("s");
        QTest::addColumn<QString>("delimiter");
        QTest::addColumn<QStringList>("pieces");
        // Leading and inner empty pieces are dropped, yet a trailing one is kept; empty text gives
        // one empty piece, and an empty delimiter returns the text whole.
        QTest::newRow("folder path") << R"(\a\b\)" << R"(\)" << QStringList{"a", "b", ""};
        QTest::newRow("file path") << R"(a\b)" << R"(\)" << QStringList{"a", "b"};
        QTest::newRow("empty text") << "" << R"(\)" << QStringList{""};
        QTest::newRow("empty pieces skipped") << R"(a\\\b)" << R"(\)" << QStringList{"a", "b"};
        QTest::newRow("empty delimiter") << "a\\b" << "" << QStringList{"a\\b"};
        QTest::newRow("longer delimiter") << "a::b::" << "::" << QStringList{"a", "b", ""};
    }
    void split()
    {
        QFETCH(QString, s);
        QFETCH(QString, delimiter);
        QFETCH(QStringList, pieces);
        QCOMPARE(SplitByDelimiter(s, delimiter), pieces);
    }
};

// Uses a QCoreApplication only, since none of the tests need widgets.
QTEST_GUILESS_MAIN(TestDevHelpers)
#include "tst_devhelpers.moc"
