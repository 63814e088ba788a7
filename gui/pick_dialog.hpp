#pragma once

// PickDialog: choose one item of a list. The caller fills listBox (text, and the
// value under Qt::UserRole) and says in noteLabel why acceptButton is off, if it is.

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QPushButton;

namespace stallwick::gui {

class PickDialog : public QDialog {
    Q_OBJECT

public:
    PickDialog(const QString& title, const QString& text, const QString& acceptText, QWidget* parent = nullptr);

    QComboBox* listBox = nullptr;
    QLabel* noteLabel = nullptr;
    QPushButton* acceptButton = nullptr;
};

} // namespace stallwick::gui
