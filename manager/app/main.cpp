// keymanager: the token manager program.
#include "MainWidget.h"
#include "MessageBoxes.h"
#include "MultiLanguageTool.h"
#include "SingleInstance.h"
#include "SystemPaths.h"

#include <QApplication>
#include <QIcon>
#include <QProcess>
#include <QTranslator>

#include <cstdlib>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    app.setWindowIcon(QIcon(QStringLiteral(":/BankLogo.ico")));
    app.setDesktopFileName(QStringLiteral("keymanager"));

    auto* translator = new QTranslator(&app);
    QString language = MultiLanguageTool::getLanguageIni();
    if (language.isEmpty())
        language = MultiLanguageTool::getSystemLanguageAbbreviation();
    if (translator->load(QStringLiteral(":/main_widget_%1.qm").arg(language)))
        app.installTranslator(translator);

    SingleInstance instance;
    if (!instance.tryLock()) {
        QMessageBox* box = CreateNoticeBox(nullptr, QString::fromUtf8("当前应用程序只能启动一个!"), true);
        box->exec();
        delete box;
        return -1;
    }

    // Chromium and the other browsers of the shared NSS database find the
    // provider there; the session script adds it once if the login's
    // autostart entry has not (it does nothing when it is there already).
    QProcess::startDetached(QString::fromUtf8(ZEL::Paths::kAppDir) + QStringLiteral("mphvx-session"),
                            {QStringLiteral("register")});

    MainWidget window;
    window.setTranslator(translator);
    window.show();
    return app.exec();
}
