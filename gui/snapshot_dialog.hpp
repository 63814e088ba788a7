#pragma once

// SnapshotDialog: the name, description and memory choice of a new snapshot of one
// guest (or of several: the label says which).

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace stallwick::gui {

class SnapshotDialog : public QDialog {
    Q_OBJECT

public:
    // The memory can be included only when `running`.
    SnapshotDialog(const QString& guestLabel, bool running, QWidget* parent = nullptr);

    // Says in hintLabel what is wrong with the name, and enables acceptButton when nothing is.
    void validate();

    QLineEdit* nameEdit = nullptr;
    QPlainTextEdit* descriptionEdit = nullptr;
    QCheckBox* memoryBox = nullptr;
    QLabel* hintLabel = nullptr;
    QPushButton* acceptButton = nullptr;
};

} // namespace stallwick::gui
