#pragma once

// CloneDialog: the name of a full copy of a guest and, where the server numbers
// its guests, its number.

#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QLineEdit;
class QPushButton;

namespace stallwick::gui {

class CloneDialog : public QDialog {
    Q_OBJECT

public:
    // With askNumber the Number field is shown, and a number in takenNumbers is refused.
    CloneDialog(const QString& guestLabel, bool askNumber, const QStringList& takenNumbers, QWidget* parent = nullptr);

    // Says in hintLabel what is wrong, and enables acceptButton when nothing is.
    void validate();

    QLineEdit* nameEdit = nullptr;
    QLineEdit* numberEdit = nullptr;
    QLabel* hintLabel = nullptr;
    QPushButton* acceptButton = nullptr;

private:
    bool m_askNumber;
    QStringList m_taken;
};

} // namespace stallwick::gui
