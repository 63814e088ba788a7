#pragma once

// Page: what the main window shows in a tab for one guest, host or storage.
// The window keeps at most one page per key.

#include <QIcon>
#include <QJsonObject>
#include <QWidget>

namespace stallwick::gui {

class Page : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // The page's identity, built from its connection and its object.
    virtual QString key() const = 0;
    virtual QString title() const = 0;
    virtual QIcon icon() const = 0;
    // What is needed to open the page again.
    virtual QJsonObject state() const = 0;

    QString connection;
    bool pinned = false;

signals:
    void titleChanged();
};

} // namespace stallwick::gui
