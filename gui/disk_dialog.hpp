#pragma once

// DiskDialog: the size (and storage) of a new disk, or, with no storages given,
// the new size of a disk made bigger.

#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QPushButton;
class QSpinBox;

namespace stallwick::gui {

class DiskDialog : public QDialog {
    Q_OBJECT

public:
    DiskDialog(const QString& title, const QString& text, const QStringList& storages, int smallestGib,
        QWidget* parent = nullptr);

    // The chosen size in bytes.
    double bytes() const;

    QComboBox* storageBox = nullptr;
    QSpinBox* sizeBox = nullptr;
    QPushButton* acceptButton = nullptr;
};

} // namespace stallwick::gui
