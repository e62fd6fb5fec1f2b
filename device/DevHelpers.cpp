/*
 * Implements the name, path, keyword and size helpers that the header declares. A search key goes
 * into TKeywordMatcher, which folds a-z to A-Z once and tries a plain substring test before
 * anything else. Only when that test fails does it use TCompiledMask, a token list walked with one
 * backtracking point. A key that does not compile keeps its EMaskError, which is rethrown only
 * when a name needs the mask. formatScaled builds size texts in 128-bit integer arithmetic, so no
 * floating point affects the digits.
 */
#include "device/DevHelpers.h"

#include "device/DevTypes.h"

#include <QLocale>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

namespace {

// The array ends with its terminating zero, which is why isInvalidNameChar skips 0; without that
// test a NUL character would count as invalid.
constexpr char16_t InvalidNameChars[] = u"*/:<>?\\|";

bool isInvalidNameChar(QChar c)
{
    for (char16_t bad : InvalidNameChars)
        if (bad != 0 && c.unicode() == bad)
            return true;
    return false;
}

// Only a-z fold to A-Z: the search must not depend on Unicode case tables.
inline char16_t upperAscii(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? char16_t(c - (u'a' - u'A')) : c;
}

QString upperAscii(const QString &s)
{
    // Uninitialized is enough because the loop writes every unit; surrogates lie outside a-z and
    // are copied unchanged.
    QString r(s.size(), Qt::Uninitialized);
    const char16_t *in = reinterpret_cast<const char16_t *>(s.constData());
    char16_t *out = reinterpret_cast<char16_t *>(r.data());
    for (qsizetype i = 0; i < s.size(); ++i)
        out[i] = upperAscii(in[i]);
    return r;
}

// Every unit at or below 0x20 counts as blank, so both an empty key and one of spaces and tabs
// match nothing.
bool isBlank(const QString &key)
{
    for (QChar c : key)
        if (c.unicode() > 0x20)
            return false;
    return true;
}

// The character at s[i] (a surrogate pair counts as one) and its width in units.
inline char32_t characterAt(const char16_t *s, size_t len, size_t i, size_t &width)
{
    // A high surrogate at the end, or one not followed by a low surrogate, is returned alone with
    // width 1, so a malformed string still moves forward.
    if (QChar::isHighSurrogate(s[i]) && i + 1 < len && QChar::isLowSurrogate(s[i + 1])) {
        width = 2;
        return QChar::surrogateToUcs4(s[i], s[i + 1]);
    }
    width = 1;
    return s[i];
}

inline char32_t upperAscii32(char32_t c)
{
    return (c >= U'a' && c <= U'z') ? char32_t(c - (U'a' - U'A')) : c;
}

// The compiled form of a search mask. Every token but a star consumes exactly
// one character, which lets the matcher run in O(name x mask) without recursion.
class TCompiledMask {
public:
    explicit TCompiledMask(const QString &mask);
    bool Matches(const QString &name) const;
    // A mask of plain characters only matches the whole name, which the substring test already found.
    bool LiteralOnly() const
    {
        return std::all_of(tokens.begin(), tokens.end(), [](const Token &t) { return t.kind == Kind::Literal; });
    }

private:
    enum class Kind : uint8_t { Star, AnyOne, Literal, Set };
    struct Token {
        Kind kind;
        bool negate = false;
        char32_t ch = 0;     // Literal: already folded
        uint32_t setIndex = 0;
    };

    // The 31st separate star run throws EMaskError at that star's 1-based position; stars that
    // follow one another, even with '?' between them, count as one run.
    static constexpr int MaxStarRuns = 30;

    qsizetype compileSet(const QString &mask, qsizetype open);
    bool tokenMatches(const Token &t, char32_t c) const;

    std::vector<Token> tokens;
    // Indexed by Token::setIndex; each bitset holds folded members from U+0000 to U+00FF only.
    std::vector<std::bitset<256>> sets;
};

TCompiledMask::TCompiledMask(const QString &mask)
{
    int starRuns = 0;
    // A '?' right after a star (or after a star and more '?') adds nothing.
    bool afterStar = false;
    for (qsizetype i = 0; i < mask.size(); ++i) {
        const char16_t c = mask.at(i).unicode();
        if (c == u'*') {
            if (!afterStar) {
                if (++starRuns > MaxStarRuns)
                    throw EMaskError(mask, int(i + 1));
                tokens.push_back({Kind::Star});
                afterStar = true;
            }
            continue;
        }
        if (c == u'?') {
            if (!afterStar)
                tokens.push_back({Kind::AnyOne});
            continue;
        }
        afterStar = false;
        if (c == u'[') {
            i = compileSet(mask, i);
        } else {
            size_t width = 1;
            const char32_t whole = characterAt(reinterpret_cast<const char16_t *>(mask.constData()),
                                               size_t(mask.size()), size_t(i), width);
            tokens.push_back({Kind::Literal, false, upperAscii32(whole)});
            // A surrogate pair is one Literal token, so i also skips the pair's low half.
            i += qsizetype(width) - 1;
        }
    }
}

// Reads the set that opens at mask[open]; returns the position of its ']'.
qsizetype TCompiledMask::compileSet(const QString &mask, qsizetype open)
{
    const qsizetype n = mask.size();
    qsizetype j = open + 1;
    bool negate = false;
    // A '!' right after '[' negates the set.
    if (j < n && mask.at(j) == u'!') {
        negate = true;
        ++j;
    }
    const qsizetype firstMember = j;
    std::bitset<256> members;
    auto addRange = [&members](char16_t from, char16_t to) {
        // Only characters up to U+00FF can be members; a reversed range adds nothing.
        for (uint32_t c = from; c <= to && c <= 0xFF; ++c)
            members.set(c);
    };
    while (j < n && mask.at(j) != u']') {
        const char16_t c = mask.at(j).unicode();
        // A '-' as the first member is refused: "[-a]" throws at position 2.
        if (c == u'-' && j == firstMember)
            throw EMaskError(mask, int(j + 1));
        // A range is a character, '-', then anything but ']'. In "[a-]" the test fails at 'a', so
        // 'A' and '-' are added as single members.
        const bool startsRange = c != u'-' && j + 2 < n && mask.at(j + 1) == u'-' && mask.at(j + 2) != u']';
        if (startsRange) {
            addRange(upperAscii(c), upperAscii(mask.at(j + 2).unicode()));
            j += 3;
        } else {
            addRange(upperAscii(c), upperAscii(c));
            ++j;
        }
    }
    // A set with no ']' throws at one past the mask's last character.
    if (j >= n)
        throw EMaskError(mask, int(n + 1));
    // An empty set throws at its ']': "[]" throws at 2, and "[z-a]", whose reversed range adds
    // nothing, throws at 5.
    if (members.none())
        throw EMaskError(mask, int(j + 1));
    sets.push_back(members);
    tokens.push_back({Kind::Set, negate, 0, uint32_t(sets.size() - 1)});
    return j;
}

bool TCompiledMask::tokenMatches(const Token &t, char32_t c) const
{
    switch (t.kind) {
    case Kind::AnyOne:
        return true;
    case Kind::Literal:
        return upperAscii32(c) == t.ch;
    case Kind::Set: {
        // A character above U+00FF is never a member, so a negated set accepts it.
        const bool member = c <= 0xFF && sets[t.setIndex].test(upperAscii32(c));
        return member != t.negate;
    }
    case Kind::Star:
        break;
    }
    return false;
}

// Trace of "*c" against "acbc": the star is recorded at 0, 'a' fails, and the star takes 'a'. Then
// 'c' matches, and at 'b' the tokens are used up, so the star takes "ac" and then "acb". The final
// 'c' matches, which gives true.
bool TCompiledMask::Matches(const QString &name) const
{
    // Greedy walk that, on a mismatch, lets the last star swallow one more
    // character. Enough because every other token is exactly one character wide.
    constexpr size_t None = size_t(-1);
    const char16_t *s = reinterpret_cast<const char16_t *>(name.constData());
    const size_t len = size_t(name.size());
    size_t t = 0, i = 0, starToken = None, starPos = 0;
    size_t width = 1;
    while (i < len) {
        if (t < tokens.size() && tokens[t].kind == Kind::Star) {
            starToken = t++;
            starPos = i;
        } else if (t < tokens.size() && tokenMatches(tokens[t], characterAt(s, len, i, width))) {
            ++t;
            i += width;
        } else if (starToken != None) {
            t = starToken + 1;
            // Called only for its width, so the star swallows a whole surrogate pair at once.
            characterAt(s, len, starPos, width);
            starPos += width;
            i = starPos;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty rest of the name.
    while (t < tokens.size() && tokens[t].kind == Kind::Star)
        ++t;
    return t == tokens.size();
}

// bytes / 2^shift to two decimals, exactly, halves away from zero.
QString formatScaled(int64_t bytes, int shift)
{
    const bool negative = bytes < 0;
    // Negating in unsigned 128 bits lets INT64_MIN be formatted without overflow.
    const unsigned __int128 magnitude = negative ? 0 - static_cast<unsigned __int128>(bytes)
                                                 : static_cast<unsigned __int128>(bytes);
    const unsigned __int128 divisor = static_cast<unsigned __int128>(1) << shift;
    // Adding half the divisor rounds to the nearest hundredth: 1000 bytes with shift 10 gives
    // (100000 + 512) / 1024 = 98, so the text is "0.98".
    const unsigned __int128 hundredths = (magnitude * 100 + divisor / 2) / divisor;
    const auto whole = static_cast<uint64_t>(hundredths / 100);
    const auto fraction = static_cast<unsigned>(hundredths % 100);
    QString text;
    // A negative value that rounds to zero prints "0.00", without a minus.
    if (negative && hundredths != 0)
        text += QLatin1Char('-');
    text += QString::number(whole);
    text += QLocale().decimalPoint();
    text += QLatin1Char(char('0' + fraction / 10));
    text += QLatin1Char(char('0' + fraction % 10));
    return text;
}

constexpr int64_t OneMiB = 1048576;

} // namespace

EMaskError::EMaskError(const QString &mask, int position)
    : std::runtime_error(QStringLiteral("'%1' is an invalid mask at (%2)")
                             .arg(mask, QString::number(position))
                             .toStdString())
{
}

QChar PathSeparatorOf(const QString &path)
{
    return IsDevicePath(path) ? QLatin1Char('\\') : QLatin1Char('/');
}

bool IsFolderPath(const QString &path)
{
    return !path.isEmpty() && path.back() == PathSeparatorOf(path);
}

bool IsValidFileName(const QString &name)
{
    for (QChar c : name)
        if (isInvalidNameChar(c))
            return false;
    return true;
}

void ReplaceInvalidChars(QString &name)
{
    for (QChar &c : name)
        if (isInvalidNameChar(c))
            c = QLatin1Char('-');
}

QString DeviceDisplayPath(const QString &path)
{
    if (!IsDevicePath(path) || RootDir.isEmpty())
        return path;
    // Only the leading storage folder goes: a folder inside may bear the same name.
    if (!path.startsWith(RootDir))
        return path;
    return QStringLiteral("\\") + path.mid(RootDir.size());
}

bool IsDotName(const QString &name)
{
    return name == QLatin1String(".") || name == QLatin1String("..");
}

bool IsTransferName(const QString &name)
{
    return name.startsWith(QLatin1String(KESTRIX_TRANSFER_PREFIX)) && name.endsWith(QLatin1String(KESTRIX_TRANSFER_SUFFIX));
}

// Deriving a type here lets the header forward-declare TMask without showing TCompiledMask.
struct TKeywordMatcher::TMask : TCompiledMask {
    using TCompiledMask::TCompiledMask;
};

TKeywordMatcher::TKeywordMatcher(const QString &key)
    : key(key), blank(isBlank(key)), upperKey(upperAscii(key)), upperKeyUtf8(upperKey.toUtf8())
{
    // A blank key builds neither a mask nor an error; Matches and MatchesUtf8 return false before
    // either is needed.
    if (blank)
        return;
    // A key that UTF-8 does not carry unchanged (a lone surrogate, a replacement
    // character) is matched on converted names only.
    byteKeyExact = !key.contains(QChar::ReplacementCharacter) && QString::fromUtf8(upperKeyUtf8) == upperKey;
    // The compile error is stored, not thrown, so a malformed key still matches the names that
    // contain it literally.
    try {
        mask = std::make_shared<const TMask>(key);
    } catch (const EMaskError &e) {
        maskError = std::make_shared<const EMaskError>(e);
    }
}

bool TKeywordMatcher::Matches(const QString &name) const
{
    if (blank)
        return false;
    if (upperAscii(name).contains(upperKey))
        return true;
    // A copy of the stored error is thrown on each miss; past this line the mask exists, because
    // the constructor sets either the mask or the error.
    if (maskError)
        throw *maskError;
    return mask->Matches(name);
}

bool TKeywordMatcher::MatchesUtf8(std::string_view name) const
{
    if (blank)
        return false;
    // Names of ASCII bytes read the same as bytes and as text; any other name is
    // converted, so that the test answers exactly what Matches answers.
    char folded[KESTRIX_MAX_PATH]; // a device name's longest; a longer one is converted
    // A name longer than the buffer, or a key that UTF-8 does not carry exactly, goes through
    // Matches.
    bool ascii = byteKeyExact && name.size() <= sizeof folded;
    for (size_t i = 0; ascii && i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        ascii = c < 0x80;
        // This is the same fold as upperAscii, so comparing bytes here gives what comparing UTF-16
        // units gives.
        folded[i] = (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : char(c);
    }
    if (!ascii)
        return Matches(QString::fromUtf8(name.data(), qsizetype(name.size())));
    if (std::string_view(folded, name.size()).find(std::string_view(upperKeyUtf8.constData(), size_t(upperKeyUtf8.size()))) != std::string_view::npos)
        return true;
    if (maskError)
        throw *maskError;
    if (mask->LiteralOnly())
        return false;
    // fromLatin1 is exact because every byte is below 0x80 at this point.
    return mask->Matches(QString::fromLatin1(name.data(), qsizetype(name.size())));
}

bool MatchKeyword(const QString &name, const QString &key)
{
    // The key is prepared again on each call, so TKeywordMatcher is the cheaper form for many
    // names.
    return TKeywordMatcher(key).Matches(name);
}

bool HasFolderItem(const QStringList &list)
{
    for (const QString &entry : list)
        if (IsFolderPath(entry))
            return true;
    return false;
}

int32_t CountOf(const QString &s, const QString &ch)
{
    if (ch.size() != 1)
        return 0;
    return int32_t(s.count(ch.front()));
}

int32_t CompareByDepth(const QStringList &list, int index1, int index2)
{
    const QString &a = list.at(index1);
    const QString &b = list.at(index2);
    // Each path's depth is counted with its own separator, so a device path and a PC path can be
    // compared: "\a\b\" has depth 3.
    const int32_t d1 = CountOf(a, PathSeparatorOf(a));
    const int32_t d2 = CountOf(b, PathSeparatorOf(b));
    return d1 > d2 ? 1 : (d1 < d2 ? -1 : 0);
}

QString RelativePath(const QString &basePath, const QString &itemPath)
{
    const qsizetype n = itemPath.size() - basePath.size();
    // An item path no longer than the base path gives an empty result.
    if (n <= 0)
        return QString();
    // Example: base "/home/u" (7 units) and item "/home/u/x/y" (11) leave "/x/y", and the next
    // step drops the '/' to give "x/y".
    QString rest = itemPath.right(n);
    if (rest.startsWith(PathSeparatorOf(itemPath)))
        rest.remove(0, 1);
    return rest;
}

QString FormatSize(int64_t bytes)
{
    // The KB form runs up to one byte below 1 MiB: 1048575 gives (104857500 + 512) / 1024 = 102400
    // hundredths, which prints "1024.00 KB".
    if (bytes < OneMiB)
        return formatScaled(bytes, 10) + QStringLiteral(" KB");
    return formatScaled(bytes, 20) + QStringLiteral(" MB");
}

QString FormatSizeGB(int64_t bytes)
{
    return formatScaled(bytes, 30);
}

QStringList SplitByDelimiter(const QString &s, const QString &delimiter)
{
    QStringList pieces;
    if (delimiter.isEmpty()) {
        pieces << s;
        return pieces;
    }
    qsizetype from = 0;
    // Example: "a,,b," split on "," gives "a", "b" and then an empty rest, because the empty piece
    // between the two commas is skipped.
    for (qsizetype at = s.indexOf(delimiter, from); at >= 0; at = s.indexOf(delimiter, from)) {
        if (at > from)
            pieces << s.mid(from, at - from);
        from = at + delimiter.size();
    }
    pieces << s.mid(from);
    return pieces;
}
