#pragma once

// ConnectionDialog: describes a new saved connection (kind, name, server, who
// signs in, whether changes are allowed) and, for a server reached over the
// network, fetches its certificate or SSH host-key fingerprint for the user to
// confirm. It checks every field as the user types and saves nothing itself:
// Save asks for it (saveAsked), and the main window sends connection() and
// secret(), then accepts the dialog or, when the connection was not saved,
// calls saveFailed() so that everything typed stays for another try.

#include "gui/words.hpp"

#include <QDialog>
#include <QJsonObject>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace stallwick::gui {

class Core;

class ConnectionDialog : public QDialog {
    Q_OBJECT

public:
    ConnectionDialog(Core* core, QWidget* parent = nullptr);

    // The connection record the bridge reads as a saved connection.
    QJsonObject connection() const;
    // The secret to store with it: empty for libvirt and Hyper-V, else the
    // Password field as typed.
    QString secret() const;

    // The chosen kind's provider.
    Provider kind() const;
    // libvirt on this computer: the Server field is empty, "localhost" or "local".
    bool isLocalLibvirt() const;
    // A server elsewhere is reached: not the practice kind, not local libvirt.
    bool isRemote() const;

    // The fingerprint fetched for the present kind, server and port; empty when none.
    QString fetchedFingerprint() const { return m_fingerprint; }

    // Whether a save asked for is on its way; Save is disabled meanwhile.
    bool isSaving() const { return m_saving; }
    // The save asked for did not happen: Save can be used again.
    void saveFailed();

    QLineEdit* nameEdit = nullptr;

public slots:
    // Asks the server for its fingerprint.
    void fetchFingerprint();

signals:
    // Save was clicked with no rule broken.
    void saveAsked();

private:
    void kindChanged();
    void forgetFingerprint();
    void addRealm();
    void validate();
    void askToSave();
    // Asks the bridge whether the secret of the name typed comes from the environment.
    void askSecretVariable();
    // The environment variable that gives the secret of the name typed, when it is set.
    QString secretVariable() const;
    // Grows the dialog to the height its wrapped texts take at its width.
    void growToFit();
    // The first broken rule, empty when none is.
    QString brokenRule() const;
    QString kindNote() const;

    Core* m_core;
    QString m_fingerprint;
    bool m_saving = false;
    // The last answer on the secret's variable, for the name it was asked about.
    QString m_variableAsked;
    QString m_variable;
    bool m_variableSet = false;
    QComboBox* m_kindBox = nullptr;
    QLineEdit* m_serverEdit = nullptr;
    QSpinBox* m_portBox = nullptr;
    QComboBox* m_guestsBox = nullptr;
    QLineEdit* m_userEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QPushButton* m_fingerprintButton = nullptr;
    QLabel* m_fingerprintLabel = nullptr;
    QCheckBox* m_confirmBox = nullptr;
    QCheckBox* m_changesBox = nullptr;
    QLabel* m_hintLabel = nullptr;
    QPushButton* m_saveButton = nullptr;
};

} // namespace stallwick::gui
