// Drives modal dialogs from a test: each step waits until a widget of the
// named class is the active modal widget (and is not the one the previous
// step handled, still on screen), then acts on it. Message boxes are
// recorded with their texts.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <utility>

class ModalScript : public QObject {
public:
    using Action = std::function<void(QWidget*)>;

    ModalScript()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &ModalScript::Tick);
        m_timer.start();
    }

    ModalScript& On(const char* className, Action action)
    {
        m_steps.append({className, std::move(action)});
        return *this;
    }
    // A message box answered with the button of this text; its text is recorded.
    ModalScript& Answer(const QString& buttonText)
    {
        return On("QMessageBox", [this, buttonText](QWidget* w) {
            auto* box = static_cast<QMessageBox*>(w);
            messages.append(box->text());
            titles.append(box->windowTitle());
            for (QAbstractButton* button : box->buttons())
                if (button->text() == buttonText) {
                    button->click();
                    return;
                }
            box->reject();
        });
    }
    bool Done() const { return m_next == m_steps.size(); }
    int StepsDone() const { return m_next; }

    QStringList messages;
    QStringList titles;

private:
    void Tick()
    {
        if (Done())
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            m_handled = nullptr;
            return;
        }
        if (modal == m_handled)
            return;
        const auto& step = m_steps[m_next];
        if (!modal->inherits(step.first))
            return;
        m_handled = modal;
        ++m_next;
        step.second(modal);
    }

    QTimer m_timer;
    QList<QPair<const char*, Action>> m_steps;
    int m_next = 0;
    QPointer<QWidget> m_handled;
};
