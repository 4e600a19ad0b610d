// Language table, INI file and translators.
#include "MultiLanguageTool.h"

#include "SystemPaths.h"

#include <QApplication>
#include <QComboBox>
#include <QSettings>
#include <QTranslator>

#include <cstdlib>

namespace {
// In INI format this is key Current in group Language.
const QString kGroupKey = QStringLiteral("Language/Current");
}

QString MultiLanguageTool::languageIniPath =
    QString::fromLatin1(ZEL::Paths::kAppDir) + QString::fromLatin1(ZEL::Paths::kLanguageFileName);
// 0 matches no table entry, so the lookup falls back to the first language.
uint32_t MultiLanguageTool::dwLangID = 0;
QTranslator* MultiLanguageTool::pPinpadTranslator = nullptr;
QTranslator* MultiLanguageTool::pPinpadTranslator_s = nullptr;
QApplication* MultiLanguageTool::pinPadWebPa = nullptr;

const QVector<LanguageSet>& MultiLanguageTool::languageSetList()
{
    // A single entry, so every lookup and fallback returns the same abbreviation.
    static const QVector<LanguageSet> table{
        {QString::fromUtf8("简体中文"), QStringLiteral("zh_CN"), 0, 0x804},
    };
    return table;
}

QString MultiLanguageTool::getLanguageAbbreviationFromIndex(int index)
{
    const auto& table = languageSetList();
    if (index >= 0 && index < table.size())
        return table.at(index).abbreviation;
    return table.first().abbreviation;
}

QString MultiLanguageTool::getLanguageAbbreviationFromLangID(uint32_t identifier)
{
    for (const LanguageSet& entry : languageSetList())
        if (entry.identifier == identifier)
            return entry.abbreviation;
    return languageSetList().first().abbreviation;
}

QString MultiLanguageTool::getSystemLanguageAbbreviation()
{
    // An unset LANG gives an empty string, which matches nothing. For example, "zh_CN.UTF-8"
    // contains "zh_CN" (case-sensitive).
    const QString lang = QString::fromLocal8Bit(std::getenv("LANG"));
    for (const LanguageSet& entry : languageSetList())
        if (!lang.isEmpty() && lang.contains(entry.abbreviation, Qt::CaseSensitive))
            return entry.abbreviation;
    return languageSetList().first().abbreviation;
}

QString MultiLanguageTool::getLanguageIni()
{
    QSettings settings(languageIniPath, QSettings::IniFormat);
    // A missing file or key gives an empty string.
    return settings.value(kGroupKey).toString();
}

void MultiLanguageTool::setLanguageIni(const QString& abbreviation)
{
    QSettings settings(languageIniPath, QSettings::IniFormat);
    settings.setValue(kGroupKey, abbreviation);
    // Written to disk now rather than when the settings object is destroyed.
    settings.sync();
}

void MultiLanguageTool::setLanguageComboBoxValues(QComboBox* box)
{
    if (box == nullptr)
        return;
    // Items are added in table order, so a combo index fits getLanguageAbbreviationFromIndex.
    for (const LanguageSet& entry : languageSetList())
        box->addItem(entry.name);
}

void MultiLanguageTool::setPinPadLanguageParam(const uint32_t* identifier)
{
    // Null leaves the previous identifier in place.
    if (identifier != nullptr)
        dwLangID = *identifier;
}

bool MultiLanguageTool::installPinpadTranslator(QApplication* app, const QString& pattern, const QString& abbreviation)
{
    if (app == nullptr)
        return false;
    // The translator is a child of app and is installed even when loading failed; the return value
    // reports only the load. The first one installed fills pPinpadTranslator, and every later one
    // replaces pPinpadTranslator_s.
    auto* translator = new QTranslator(app);
    // Every "%1" is replaced. For example, "pinpad_%1.qm" with zh_CN gives "pinpad_zh_CN.qm".
    const bool loaded = translator->load(QString(pattern).replace(QStringLiteral("%1"), abbreviation));
    app->installTranslator(translator);
    if (pPinpadTranslator == nullptr)
        pPinpadTranslator = translator;
    else
        pPinpadTranslator_s = translator;
    return loaded;
}

bool MultiLanguageTool::installPinpadTranslatorFromWeb(QApplication* app, const QString& pattern)
{
    return installPinpadTranslator(app, pattern, getLanguageAbbreviationFromLangID(dwLangID));
}

bool MultiLanguageTool::installPinpadTranslatorFromManager(QApplication* app, const QString& pattern)
{
    return installPinpadTranslator(app, pattern, getLanguageIni());
}

void MultiLanguageTool::removePinpadTranslator(QApplication* app)
{
    // Each call removes one translator, the first slot while it is set and otherwise the second.
    // The object is not deleted here; it stays a child of the application.
    QTranslator** slot = pPinpadTranslator != nullptr ? &pPinpadTranslator : &pPinpadTranslator_s;
    if (*slot == nullptr)
        return;
    if (app != nullptr)
        app->removeTranslator(*slot);
    *slot = nullptr;
}

void MultiLanguageTool::setPinPadWebApplication(QApplication* app)
{
    // Only stored; the application is not owned here.
    pinPadWebPa = app;
}

QApplication* MultiLanguageTool::getPinPadWebApplication()
{
    return pinPadWebPa;
}
