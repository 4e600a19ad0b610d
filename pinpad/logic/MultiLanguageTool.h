// The system's user-interface languages: the table, the language kept in the
// INI file of the application directory, the language the environment asks
// for, and the Qt translators of the PIN pad dialogs.
#pragma once

#include "Export.h"

#include <QString>
#include <QVector>

#include <cstdint>

class QApplication;
class QComboBox;
class QTranslator;

struct ZEL_EXPORT LanguageSet {
    QString name;
    QString abbreviation;
    uint32_t identifier;
    uint32_t code;
};

class ZEL_EXPORT MultiLanguageTool {
public:
    static const QVector<LanguageSet>& languageSetList();

    static QString getLanguageAbbreviationFromIndex(int index);
    static QString getLanguageAbbreviationFromLangID(uint32_t identifier);
    static QString getSystemLanguageAbbreviation();
    static QString getLanguageIni();
    static void setLanguageIni(const QString& abbreviation);
    static void setLanguageComboBoxValues(QComboBox* box);
    static void setPinPadLanguageParam(const uint32_t* identifier);
    static bool installPinpadTranslator(QApplication* app, const QString& pattern, const QString& abbreviation);
    static bool installPinpadTranslatorFromWeb(QApplication* app, const QString& pattern);
    static bool installPinpadTranslatorFromManager(QApplication* app, const QString& pattern);
    static void removePinpadTranslator(QApplication* app);
    static void setPinPadWebApplication(QApplication* app);
    static QApplication* getPinPadWebApplication();

    static QString languageIniPath;
    static uint32_t dwLangID;
    static QTranslator* pPinpadTranslator;
    static QTranslator* pPinpadTranslator_s;
    static QApplication* pinPadWebPa;
};
