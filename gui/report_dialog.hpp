#pragma once

// ReportDialog: a report on one connection, read from the core and shown as its
// HTML page, saved as a web page, a PDF, a CSV file or a JSON file.

#include <QDialog>
#include <QString>

class QComboBox;
class QPushButton;
class QTextBrowser;

namespace stallwick::gui {

class Core;
class PageHost;

class ReportDialog : public QDialog {
    Q_OBJECT

public:
    ReportDialog(PageHost& host, Core* core, const QString& connection, QWidget* parent);

    // Asks for the report of the chosen kind.
    void load();
    // Writes one form of the report; the problem, or empty when it was written.
    QString save(const QString& path);

    QComboBox* kindBox = nullptr;
    QTextBrowser* view = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* timetableButton = nullptr;

    QString html;
    QString csv;
    QString json;

private:
    void saveAs();

    PageHost& m_host;
    Core* m_core;
    QString m_connection;
};

} // namespace stallwick::gui
