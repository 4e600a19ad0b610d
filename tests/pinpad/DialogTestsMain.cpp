// Runs the dialog test classes in one QApplication (offscreen platform).
#include "ConfirmDialogsTest.h"
#include "PinDialogsTest.h"

#include <QApplication>
#include <QtTest>

// Each test class runs in its own block, so one object is destroyed before the next is built;
// qExec returns that class's failure count, and the counts are summed.
int main(int argc, char** argv)
{
    // The platform is read when QApplication is built, so this must come first; a value already
    // set by the caller is kept, and offscreen is used otherwise.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    int failures = 0;
    {
        PinDialogsTest pin;
        failures += QTest::qExec(&pin, argc, argv);
    }
    {
        ConfirmDialogsTest confirm;
        failures += QTest::qExec(&confirm, argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
