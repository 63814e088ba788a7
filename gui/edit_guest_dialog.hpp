#pragma once

// EditGuestDialog: a guest's settings as the server reported them (its
// "hardware" answer), to be changed by the user. It sends nothing: the caller
// reads changes() after acceptance, which holds only what was changed.

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace stallwick::gui {

class EditGuestDialog : public QDialog {
    Q_OBJECT

public:
    // `running`: the guest is not stopped; `renamesOnlyStopped`: this kind of
    // server renames a guest only while it is stopped.
    EditGuestDialog(const QJsonObject& settings, bool running, bool renamesOnlyStopped, QWidget* parent = nullptr);

    // The changed settings only, as the "edit" of a "guest_edit" change; empty when none.
    QJsonObject changes() const;
    // The chosen first boot device, then the others in the order they had.
    QJsonArray bootOrder() const;
    // Shows the first broken rule under the form; Save is enabled when none is.
    void validate();

    QLineEdit* nameEdit = nullptr;
    QSpinBox* cpusBox = nullptr;
    QComboBox* cpuTypeBox = nullptr;
    QSpinBox* memoryBox = nullptr;
    QComboBox* bootBox = nullptr;
    QCheckBox* startBox = nullptr;
    QPlainTextEdit* descriptionEdit = nullptr;
    QLabel* runningNote = nullptr;
    QLabel* hintLabel = nullptr;
    QPushButton* saveButton = nullptr;

private:
    QJsonObject m_settings;
    // What the boxes showed at the start: a value the box had to round or bring
    // into its range is no change unless the user moves it.
    int m_firstCpus = 0;
    int m_firstMemory = 0;
};

} // namespace stallwick::gui
