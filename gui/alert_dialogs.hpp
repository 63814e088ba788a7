#pragma once

// The dialogs behind the alerts panel and the report dialog: what raises an
// alert (LevelsDialog), how alerts are sent on (SendingDialog) and the reports
// the core writes by itself (TimetableDialog). Each reads its settings from the
// core when it opens and saves them through the core; none checks them itself.

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace stallwick::gui {

class Core;

// One kind of reading with its two levels and how long it must last.
struct LevelsRow {
    QString key;
    QCheckBox* warnTick = nullptr;
    QCheckBox* criticalTick = nullptr;
    QSpinBox* warnBox = nullptr;
    QSpinBox* criticalBox = nullptr;
    QSpinBox* minutesBox = nullptr;
};

class LevelsDialog : public QDialog {
    Q_OBJECT

public:
    LevelsDialog(Core* core, QWidget* parent);

    // Saves; closes only once the core has taken the rules.
    void accept() override;

    QList<LevelsRow> rows;
    QCheckBox* hostDownTick = nullptr;
    QCheckBox* guestStoppedTick = nullptr;
    QCheckBox* unreachableTick = nullptr;
    QCheckBox* backupTick = nullptr;
    QSpinBox* daysBox = nullptr;
    QLabel* status = nullptr;
    QPushButton* usualButton = nullptr;
    QPushButton* okButton = nullptr;

    // The rules the form shows.
    QJsonObject rules() const;

private:
    void setRules(const QJsonObject& rules);

    Core* m_core;
    QJsonObject m_usual;
};

class SendingDialog : public QDialog {
    Q_OBJECT

public:
    SendingDialog(Core* core, QWidget* parent);

    // Saves; closes only once the core has taken the settings.
    void accept() override;
    // Saves the form (and the password when one is typed), then runs `then`.
    void save(const std::function<void()>& then);

    QCheckBox* emailTick = nullptr;
    QCheckBox* webTick = nullptr;
    QLineEdit* server = nullptr;
    QLineEdit* user = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* from = nullptr;
    QLineEdit* to = nullptr;
    QLineEdit* address = nullptr;
    QSpinBox* port = nullptr;
    QComboBox* security = nullptr;
    QLabel* status = nullptr;
    QPushButton* testButton = nullptr;
    QPushButton* saveButton = nullptr;

    // The settings the form shows, without the quiet times.
    QJsonObject sending() const;

private:
    void sendTest();
    void setSending(const QJsonValue& answer, const QJsonObject& error);
    void fitPort();

    Core* m_core;
};

class TimetableDialog : public QDialog {
    Q_OBJECT

public:
    TimetableDialog(Core* core, const QString& connection, QWidget* parent);

    // Writes the list; `done` gets the empty text on success, else the reason.
    void store(const std::function<void(const QString& problem)>& done);

    QJsonArray reports;
    bool loaded = false;
    QTableWidget* list = nullptr;
    QComboBox* kind = nullptr;
    QComboBox* format = nullptr;
    QComboBox* when = nullptr;
    QSpinBox* hour = nullptr;
    QLineEdit* folder = nullptr;
    QCheckBox* emailTick = nullptr;
    QLabel* status = nullptr;
    QPushButton* addButton = nullptr;
    QPushButton* removeButton = nullptr;
    QPushButton* browseButton = nullptr;

    // Picks a folder; replaceable (tests answer it). Empty when cancelled.
    std::function<QString(const QString& start)> folderChooser;

private:
    void fillList();
    void addEntry();
    void removePicked();

    Core* m_core;
    QString m_connection;
};

} // namespace stallwick::gui
