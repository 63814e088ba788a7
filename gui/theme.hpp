#pragma once

// Theme: the process-wide look of the desktop program. Built-in themes are
// resources (":/themes/<id>.json"); user themes are JSON files in the "themes"
// folder of the program's configuration location. The chosen theme and mode
// (0 follow the system, 1 light, 2 dark) are kept in the settings store.

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPalette>
#include <QStringList>

namespace stallwick::gui {

// The top-level object of a JSON file; empty when the file cannot be read, is
// not a regular file (a FIFO is never opened), is 65,536 bytes or larger, or
// does not parse. Paths starting with ':' are resources.
QJsonObject readJsonFile(const QString& path);

class Theme : public QObject {
    Q_OBJECT

public:
    static Theme* instance();

    static const QStringList& builtInIds();
    static const QStringList& colourKeys();

    // Empty when the document may be used, else its first problem.
    static QString validate(const QJsonObject& document);
    static QString userFolder();

    void load();
    void select(const QString& id, int mode);
    void apply();
    void list();
    QString import(const QString& path);
    QString remove(const QString& id);

    bool isDark() const;
    QColor colour(const QString& key) const;
    double metric(const QString& key) const;

    const QStringList& ids() const { return m_ids; }
    QJsonObject document(const QString& id) const { return m_themes.value(id); }
    QString currentId() const { return m_currentId; }
    int mode() const { return m_mode; }

    // The application style sheet for the current theme (what apply sets).
    QString styleSheet() const;

    // The system's own scheme changed (Qt 6.4 has no colour-scheme signal; see
    // compat.hpp): applies again when the mode follows the system.
    void systemSchemeChanged(const QPalette& platform);

signals:
    void changed();
    void message(const QString& text);

private:
    Theme();

    QHash<QString, QJsonObject> m_themes;
    QStringList m_ids;
    QString m_currentId = QStringLiteral("default");
    int m_mode = 0;
    double m_baseFontSize = 0;
    QPalette m_platformPalette;
};

} // namespace stallwick::gui
