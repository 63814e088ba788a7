/*
 * Turns the JSON record of a guest into the label, state words, icon name, search match and keys
 * by which it is shown and recognised. Nothing is stored: each function works from the record it
 * is given, and a missing text member reads as empty. A full entry keeps its identity in a nested
 * "guest" object, which the label and the search need; the two keys also take that object by
 * itself.
 */
#include "gui/guest_text.hpp"

#include "gui/words.hpp"

#include <QCoreApplication>
#include <QJsonArray>

namespace stallwick::gui {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("Window", text);
}

QJsonObject referenceOf(const QJsonObject& guest)
{
    return guest.contains(QLatin1String("guest")) ? guest.value(QLatin1String("guest")).toObject() : guest;
}

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

QString guestLabel(const QJsonObject& guest)
{
    QString name = text(guest, "name");
    QString id = text(guest.value(QLatin1String("guest")).toObject(), "id");
    if (name.isEmpty())
        return id;
    if (id.size() > 12)
        return name;
    // Both values go in with one call, so a "%2" inside a guest's name stays plain text. Name
    // "web" and id "104" give "web (104)"; an id of 13 or more characters is left out.
    return QStringLiteral("%1 (%2)").arg(name, id);
}

QString stateText(const QJsonObject& guest)
{
    QString state;
    if (guest.value(QLatin1String("is_template")).toBool()) {
        state = tr("template");
    } else {
        switch (powerStateOf(guest)) {
        case PowerState::running:
            state = tr("running");
            break;
        case PowerState::stopped:
            state = tr("stopped");
            break;
        case PowerState::paused:
            state = tr("paused");
            break;
        case PowerState::suspended:
            state = tr("suspended");
            break;
        case PowerState::other:
            state = text(guest.value(QLatin1String("state")).toObject(), "detail");
            break;
        case PowerState::unknown:
            state = tr("unknown");
            break;
        }
    }
    // The lock is added to whichever state was chosen, templates included.
    const QString lock = text(guest, "lock");
    if (!lock.isEmpty())
        return tr("%1 (locked: %2)").arg(state, lock);
    return state;
}

QString guestIconName(const QJsonObject& guest)
{
    if (guest.value(QLatin1String("is_template")).toBool())
        return QStringLiteral("template");
    if (guestKindOf(guest) == GuestKind::container)
        return QStringLiteral("container");
    // Only a stopped machine gets its own icon; a paused or suspended one keeps "vm", and
    // containers have already returned.
    if (powerStateOf(guest) == PowerState::stopped)
        return QStringLiteral("vm-off");
    return QStringLiteral("vm");
}

bool guestMatches(const QString& needle, const QJsonObject& guest)
{
    if (needle.isEmpty())
        return true;
    const QJsonObject reference = guest.value(QLatin1String("guest")).toObject();
    // Line breaks between the parts keep a search word from matching across the end of one and the
    // start of the next.
    QString haystack = guestLabel(guest);
    haystack += QLatin1Char('\n') + stateText(guest);
    haystack += QLatin1Char('\n') + (guestKindOf(reference) == GuestKind::vm ? tr("virtual machine") : tr("container"));
    haystack += QLatin1Char('\n') + text(reference, "node");
    for (const auto& tag : guest.value(QLatin1String("tags")).toArray())
        haystack += QLatin1Char('\n') + tag.toString();
    if (guest.value(QLatin1String("is_template")).toBool())
        haystack += QLatin1Char('\n') + tr("template");
    return haystack.toLower().contains(needle);
}

QString stateOf(const QJsonObject& guest)
{
    return text(guest.value(QLatin1String("state")).toObject(), "state");
}

// Without the node, this key stays the same when a guest moves to another host, while guestKey
// changes.
QString memberKey(const QString& connection, const QJsonObject& guest)
{
    const QJsonObject reference = referenceOf(guest);
    return connection + QLatin1Char('|') + text(reference, "kind") + QLatin1Char('|') + text(reference, "id");
}

QString guestKey(const QString& connection, const QJsonObject& guest)
{
    const QJsonObject reference = referenceOf(guest);
    return connection + QLatin1Char('|') + text(reference, "node") + QLatin1Char('|') + text(reference, "kind")
        + QLatin1Char('|') + text(reference, "id");
}

} // namespace stallwick::gui
