#pragma once

// ConnectionList: the main window's record of every saved connection and the requests that
// change the records (reading the list, signing in and out, reading an inventory). It says
// what changed through its signals; the window rebuilds its tree and tells the user.

#include "gui/words.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace stallwick::gui {

class Core;

// Where a connection's sign-in stands: signed out, on its way, or signed in.
enum class SignIn { out, connecting, in };

// One saved connection: its profile, its sign-in, what the server said at sign-in and its
// last inventory.
struct Connection {
    QJsonObject profile;
    // The profile's "provider", read when the profile arrives.
    Provider provider = Provider::unknown;
    SignIn signIn = SignIn::out;
    bool readOnly = true;
    QJsonObject server;
    QJsonArray capabilities;
    QJsonArray nodes;
    QJsonArray guests;
    QJsonArray storages;
    QString problem;

    bool isSignedIn() const { return signIn == SignIn::in; }
    bool operator==(const Connection&) const = default;
};

class ConnectionList : public QObject {
    Q_OBJECT

public:
    explicit ConnectionList(Core* core, QObject* parent = nullptr);

    // The records by name, in name order. Only the requests below change them.
    const QMap<QString, Connection>& records() const { return m_records; }
    // The record of that name, or null. The pointer holds until the list next changes.
    const Connection* record(const QString& name) const;
    // Why a change that needs `capability` cannot be made on the connection now (not signed
    // in, read-only, or what its capabilities say); empty when it can.
    QString supportText(const QString& name, const QString& capability) const;

    // Asks for the saved connections and rebuilds the records from the answer; a name's
    // record keeps its sign-in and inventory unless the answer says it is not signed in.
    // Emits listRead, or listNotRead with the error's text (the records stay), and then
    // calls `then` when it is not empty.
    void reload(std::function<void()> then = {});
    // Signs in: false, and nothing asked, for a name without a record or with a sign-in on
    // its way. Emits recordChanged at once, then signedIn or signInFailed (the reason is
    // the record's problem).
    bool signIn(const QString& name);
    // Signs out: false, and nothing asked, for a name without a record. Emits signedOut
    // once answered (a failure counts as signed out), with the inventory emptied.
    bool signOut(const QString& name);
    // Asks for the connection's inventory. An answer for a record no longer signed in is
    // dropped; else an error keeps the last inventory and becomes the record's problem, and
    // inventoryRead tells whether the answer was read.
    void readInventory(const QString& name);

    // Whether a list of the saved connections has come without an error in this run.
    bool isListed() const { return m_listed; }
    // Saved sign-ins the start could not make, as the list could not be read then: they
    // count as signed in when saved, each until the user signs in to it or out of it.
    void keepSignInsNotMade(const QStringList& names) { m_signInsNotMade = names; }
    // The names to save as signed in: the signed-in records and the sign-ins kept above.
    QStringList signInsToSave() const;

signals:
    void listRead();
    void listNotRead(const QString& text);
    void recordChanged(const QString& name);
    void signedIn(const QString& name);
    void signInFailed(const QString& name);
    void signedOut(const QString& name);
    void inventoryRead(const QString& name, bool read);
    // After inventoryRead and signedOut: what the pages of that connection follow.
    void inventoryChanged(const QString& name);

private:
    // Tests and benchmarks set records up by hand through it (gui/tests/records_for_test.hpp).
    friend struct RecordsForTest;

    Core* m_core;
    QMap<QString, Connection> m_records;
    bool m_listed = false;
    QStringList m_signInsNotMade;
};

} // namespace stallwick::gui
