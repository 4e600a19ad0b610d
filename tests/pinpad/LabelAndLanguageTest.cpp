// Token label conversion and the language tool, without a display.
#include "LabelName.h"
#include "MultiLanguageTool.h"
#include "PinpadApi.h"
#include "SystemPaths.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Returns a 32-byte blank-filled field with start copied over its front; a start longer than 32
// bytes would make the field longer, which the size assertion in the loop catches.
QByteArray Field(const QByteArray& start)
{
    QByteArray field(32, ' ');
    field.replace(0, start.size(), start);
    return field;
}

// Each case pairs a raw 32-byte field with its expected text: decoding stops at the first NUL,
// drops the trailing blanks and keeps inner control characters such as the tab.
TEST(Label, DecodesTrimsAndCutsAtNul)
{
    struct Case {
        QByteArray bytes;
        QString text;
    };
    // The Chinese label goes in as GB18030 bytes and must come back as the same QString.
    const QString chinese = QString::fromUtf8("我的密钥");
    const Case cases[] = {
        {Field("MPHVX Token"), QStringLiteral("MPHVX Token")},
        {Field(""), QString()},                                          // all blanks
        {Field(QByteArray("ab\0zz", 5)), QStringLiteral("ab")},         // NUL after the start
        {Field(QByteArray("\0abc", 4)), QString()},                     // NUL at the start: empty
        {Field(Pinpad::ToGb18030(chinese)), chinese},
        {Field("tab\tend"), QStringLiteral("tab\tend")},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.bytes.size(), 32);
        QString text;
        labelNameStringToQString(c.bytes.constData(), text);
        // On failure, the hex dump of the field shows which case broke.
        EXPECT_EQ(text, c.text) << c.bytes.toHex().constData();
    }
}

TEST(Label, EncodesIntoThirtyTwoBlankPaddedBytes)
{
    // One spare byte preset to 'X' acts as a sentinel: if it changes, the encoder wrote past the
    // 32-byte field.
    char label[33];
    std::memset(label, 'X', sizeof(label));
    labelNameQStringToString(QStringLiteral("Token"), label);
    EXPECT_EQ(QByteArray(label, 32), Field("Token"));
    EXPECT_EQ(label[32], 'X') << "no terminator written past the field";

    // Too long: whole characters only, never past 32 bytes.
    const QString longName = QString(20, QChar(0x5BC6)); // 40 bytes in GB18030
    labelNameQStringToString(longName, label);
    EXPECT_EQ(QByteArray(label, 32), Pinpad::ToGb18030(QString(16, QChar(0x5BC6))));
    EXPECT_EQ(label[32], 'X');
    // One byte for "a" plus 16 characters of two bytes is 33 bytes; only 15 characters fit (31
    // bytes), and the last byte stays a blank.
    labelNameQStringToString(QStringLiteral("a") + QString(16, QChar(0x5BC6)), label);
    EXPECT_EQ(QByteArray(label, 32), Field("a" + Pinpad::ToGb18030(QString(15, QChar(0x5BC6)))))
        << "a half character is not written";

    QString back;
    // Decoding the cut field drops that trailing blank, giving "a" plus 15 characters.
    labelNameStringToQString(label, back);
    EXPECT_EQ(back, QStringLiteral("a") + QString(15, QChar(0x5BC6)));
}

TEST(Language, TableLookupsAndEnvironment)
{
    // Index 0, index 7 and language ID 5 are all expected to map to zh_CN.
    EXPECT_EQ(MultiLanguageTool::getLanguageAbbreviationFromIndex(0), QStringLiteral("zh_CN"));
    EXPECT_EQ(MultiLanguageTool::getLanguageAbbreviationFromIndex(7), QStringLiteral("zh_CN"));
    EXPECT_EQ(MultiLanguageTool::getLanguageAbbreviationFromLangID(5), QStringLiteral("zh_CN"));
    // An empty entry unsets LANG; every setting, including the English and German ones, is
    // expected to give zh_CN.
    for (const char* lang : {"", "en_US.UTF-8", "zh_CN.UTF-8", "de_DE"}) {
        if (*lang)
            setenv("LANG", lang, 1);
        else
            unsetenv("LANG");
        EXPECT_EQ(MultiLanguageTool::getSystemLanguageAbbreviation(), QStringLiteral("zh_CN")) << lang;
    }
    // Pinpad_Param copies the pointed-to ID into dwLangID; a null pointer leaves it at 9, and the
    // final call resets it to 0 so later tests do not inherit 9.
    uint32_t id = 9;
    Pinpad_Param(&id);
    EXPECT_EQ(MultiLanguageTool::dwLangID, 9u);
    Pinpad_Param(nullptr);
    EXPECT_EQ(MultiLanguageTool::dwLangID, 9u);
    id = 0;
    Pinpad_Param(&id);
}

// The test runs isolated: the application directory is the build's bin/.
TEST(Language, IniFileInTheApplicationDirectory)
{
    EXPECT_EQ(MultiLanguageTool::languageIniPath,
              QStringLiteral("/opt/apps/com.vyr.mphvx/files/bin/.KeyManagerLanguage.ini"));
    // Removing the file first makes the getter start from no file, where it returns an empty
    // string.
    QFile::remove(MultiLanguageTool::languageIniPath);
    EXPECT_EQ(MultiLanguageTool::getLanguageIni(), QString());
    MultiLanguageTool::setLanguageIni(QStringLiteral("zh_CN"));
    EXPECT_EQ(MultiLanguageTool::getLanguageIni(), QStringLiteral("zh_CN"));
    QFile ini(MultiLanguageTool::languageIniPath);
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    // The setter writes an INI file with the value under key Current in group Language.
    EXPECT_TRUE(text.contains("[Language]")) << text.constData();
    EXPECT_TRUE(text.contains("Current=zh_CN")) << text.constData();
    QFile::remove(MultiLanguageTool::languageIniPath);
}

// Without a QApplication, or off its thread, no entry point creates a widget.
TEST(EntryPoints, RefuseWithoutAnApplicationOnItsThread)
{
    // A zeroed record with a size and a tries-left count; only dwFunction and dwOption change
    // below.
    tagPADPARAM param;
    std::memset(&param, 0, sizeof(param));
    param.cbSize = 248;
    param.bRetryLeft = 6;
    // The unary plus turns each captureless lambda into a plain function pointer, so login can be
    // cast to void* for Pinpad_Indicator.
    auto login = +[](uint32_t, uint32_t, const unsigned char*, uint32_t) -> int64_t { return 0; };
    auto poll = +[](uint32_t, uint8_t*, uint32_t, uint32_t) -> uint32_t { return 0; };
    // With no application object yet, each of these five function codes is expected to return
    // 0xE011FFFF.
    for (uint32_t function : {0x100001u, 0x100002u, 0x100004u, 0x100009u, 0x100010u}) {
        param.dwFunction = function;
        EXPECT_EQ(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(login), nullptr, &param), 0xE011FFFFu);
    }
    param.dwOption = 4;
    EXPECT_EQ(Pinpad_CreateKeyEx(3, poll, nullptr, &param, 999), 0xE011FFFFu);
    EXPECT_EQ(Pinpad_CreateKeyEx(3, poll, nullptr, &param, 204), 0xE011FFFFu);

    // A plain QCoreApplication is not enough.
    int argc = 1;
    char name[] = "pinpad_logic_tests";
    char* argv[] = {name, nullptr};
    {
        // Scoped so this QCoreApplication is gone before the QApplication below is built, since
        // only one application object can exist at a time.
        QCoreApplication core(argc, argv);
        param.dwFunction = 0x100001;
        EXPECT_EQ(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(login), nullptr, &param), 0xE011FFFFu);
    }
    // Another thread of a process with a QApplication.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform is set just before this, because a QApplication picks its platform
    // when it is built.
    QApplication app(argc, argv);
    uint32_t fromThread = 0;
    // The thread captures by reference and is joined before fromThread is read, so the value is
    // complete when it is checked.
    std::thread other([&] { fromThread = Pinpad_CreateKeyEx(3, poll, nullptr, &param, 999); });
    other.join();
    EXPECT_EQ(fromThread, 0xE011FFFFu);
    // No top-level widget may remain after the refused call from the other thread.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    // Null arguments and unknown codes, on the right thread.
    EXPECT_EQ(Pinpad_Indicator(nullptr, nullptr, nullptr, &param), 0xE011FFFFu);
    EXPECT_EQ(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(login), nullptr, nullptr), 0xE011FFFFu);
    param.dwFunction = 0x100003;
    EXPECT_EQ(Pinpad_Indicator(nullptr, reinterpret_cast<void*>(login), nullptr, &param), 0xE011FFFFu);
    EXPECT_EQ(Pinpad_CreateKeyEx(3, poll, nullptr, &param, 5), 0xE011FFFFu);
    EXPECT_EQ(Pinpad_CreateKeyEx(3, nullptr, nullptr, &param, 999), 0xE011FFFFu);
    // These two calls are expected to give 0 and 0xE0110003, not the 0xE011FFFF of the refused
    // entry points.
    EXPECT_EQ(MessageEnc(0, nullptr), 0u);
    EXPECT_EQ(VerifySignInfo(0, nullptr, 0), 0xE0110003u);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

} // namespace
