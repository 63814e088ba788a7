/*
 * Turns JSON theme documents into the application's palette, font and style sheet. list() fills
 * the table of documents from the resources and the user folder, load() and select() set the
 * current id and mode, and apply() pushes the result to the application and emits changed().
 * Everything apply() needs goes through colour() and metric(), which fall back to the "default"
 * theme key by key. The table is empty until list() has run, so load() comes before any lookup.
 * User documents enter the table only after validate() has accepted them.
 */
#include "gui/theme.hpp"

#include "gui/compat.hpp"
#include "gui/file_check.hpp"
#include "gui/saved_settings.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <optional>
#include <utility>

// The resource tree lives in this library; naming its initialiser here keeps
// the linker from dropping it (its own static initialiser then registers it).
static int registerResources()
{
    // Q_INIT_RESOURCE declares an external function and so must be used outside any namespace;
    // that is why this helper stands above the namespace.
    Q_INIT_RESOURCE(resources);
    return 0;
}
// Initialising this constant is what runs the function at program start; its value is never read.
[[maybe_unused]] static const int k_resourcesRegistered = registerResources();

namespace stallwick::gui {

namespace {

// In bytes, and exclusive: a file of 65,535 bytes is read, one of 65,536 is refused.
constexpr qint64 k_largestThemeFile = 65536;

// Both ends are allowed values.
struct Range {
    double lowest;
    double highest;
};

const QHash<QString, Range>& metricRanges()
{
    // The keys are also the list of metric names a theme may use, so a new metric has to be added
    // here before validate() accepts it.
    static const QHash<QString, Range> ranges = {
        { QStringLiteral("rowPadding"), { 0, 16 } },
        { QStringLiteral("radius"), { 0, 16 } },
        { QStringLiteral("border"), { 1, 4 } },
        { QStringLiteral("focusWidth"), { 1, 6 } },
        { QStringLiteral("fontScale"), { 0.8, 2.0 } },
    };
    return ranges;
}

// The id becomes a file name in import(). Without dots, slashes or capitals it names a file
// directly in the themes folder, and two ids cannot differ by case alone.
const QRegularExpression& idPattern()
{
    // Anchored at the text's very end: '$' would match before a final line feed too.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9-]{1,40}")));
    return pattern;
}

const QRegularExpression& colourPattern()
{
    // Stricter than QColor, which would also take "#fff" or "red".
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("#[0-9a-fA-F]{6}")));
    return pattern;
}

QString number(double value)
{
    // Format 'g' drops trailing zeros, so 2.0 becomes "2" and 1.5 stays "1.5". The decimal point
    // is a dot whatever the locale, as style sheets require.
    return QString::number(value, 'g', 10);
}

} // namespace

QJsonObject readJsonFile(const QString& path)
{
    // Resources are not files on disk, so they are read through QFile and skip the regular-file
    // check below.
    if (path.startsWith(QLatin1Char(':'))) {
        QFile resource(path);
        if (!resource.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = resource.read(k_largestThemeFile);
        // The read stops at the limit, so a full buffer means the resource is at least that large
        // and may be cut short.
        if (bytes.size() >= k_largestThemeFile)
            return {};
        // Bytes that do not parse give a null document, whose object is empty; validate() then
        // refuses it for its missing schema.
        return QJsonDocument::fromJson(bytes).object();
    }
    // A FIFO in the themes folder (or a link to one) is never opened: it would block the start.
    const std::optional<QByteArray> read = readRegularFile(path, k_largestThemeFile - 1);
    if (!read)
        return {};
    return QJsonDocument::fromJson(*read).object();
}

Theme* Theme::instance()
{
    static Theme theme;
    return &theme;
}

// The platform's palette is copied before apply() replaces the application's. Otherwise isDark()
// would judge the theme's own colours when following the system.
Theme::Theme()
    : m_platformPalette(QGuiApplication::palette())
{
}

const QStringList& Theme::builtInIds()
{
    // This order is the order of ids(), with user themes after it. "default" must stay, since
    // colour(), metric(), load() and remove() fall back to it.
    static const QStringList ids = { QStringLiteral("default"), QStringLiteral("high-contrast"),
        QStringLiteral("modern-light"), QStringLiteral("charcoal"), QStringLiteral("midnight"),
        QStringLiteral("espresso"), QStringLiteral("glitch"), QStringLiteral("ore"), QStringLiteral("slate"),
        QStringLiteral("sterling"), QStringLiteral("titanium"), QStringLiteral("twilight") };
    return ids;
}

const QStringList& Theme::colourKeys()
{
    // A theme may leave any of these out, but validate() refuses a key that is not listed.
    static const QStringList keys = { QStringLiteral("window"), QStringLiteral("base"), QStringLiteral("alternate"),
        QStringLiteral("text"), QStringLiteral("dim"), QStringLiteral("border"), QStringLiteral("button"),
        QStringLiteral("selection"), QStringLiteral("selectionText"), QStringLiteral("focus"), QStringLiteral("error"),
        QStringLiteral("disabled") };
    return keys;
}

QString Theme::validate(const QJsonObject& document)
{
    // A missing or non-numeric schema reads as 0, so the empty object of an unreadable file is
    // refused here.
    const double schema = document.value(QLatin1String("schema")).toDouble();
    if (schema != 1)
        return tr("not a Stallwick theme, or made for a newer version");
    const QString id = document.value(QLatin1String("id")).toString();
    if (!idPattern().match(id).hasMatch())
        return tr("the id is missing or not allowed");
    const QString name = document.value(QLatin1String("name")).toString();
    if (name.isEmpty() || name.size() > 60)
        return tr("the name is missing or too long");
    static const QStringList parts = { QStringLiteral("schema"), QStringLiteral("id"), QStringLiteral("name"),
        QStringLiteral("light"), QStringLiteral("dark"), QStringLiteral("metrics") };
    // An unknown part is refused rather than ignored, so a misspelt "drak" is reported to the
    // user.
    for (const QString& key : document.keys()) {
        if (!parts.contains(key))
            return tr("unknown part: %1").arg(key);
    }
    // Either set may be absent; colour() then takes that set from the default theme.
    for (const QString& set : { QStringLiteral("light"), QStringLiteral("dark") }) {
        if (!document.contains(set))
            continue;
        if (!document.value(set).isObject())
            return tr("%1 is not a list of colours").arg(set);
        const QJsonObject colours = document.value(set).toObject();
        for (const QString& key : colours.keys()) {
            if (!colourKeys().contains(key))
                return tr("unknown colour: %1").arg(key);
            // A value that is not a string reads as empty text and fails the pattern.
            if (!colourPattern().match(colours.value(key).toString()).hasMatch())
                return tr("bad colour for %1").arg(key);
        }
    }
    const QJsonObject metrics = document.value(QLatin1String("metrics")).toObject();
    for (const QString& key : metrics.keys()) {
        const auto range = metricRanges().constFind(key);
        const QJsonValue value = metrics.value(key);
        // The end check must come first, because the iterator may not be dereferenced for an
        // unknown key. A border of 4 passes; 5, or "4" as a string, is refused.
        if (range == metricRanges().constEnd() || !value.isDouble() || value.toDouble() < range->lowest
            || value.toDouble() > range->highest)
            return tr("bad size: %1").arg(key);
    }
    return {};
}

QString Theme::userFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/themes");
}

// Rebuilds the table from scratch and leaves the current id alone, so a caller that may have lost
// the current theme has to select another.
void Theme::list()
{
    m_themes.clear();
    m_ids.clear();
    for (const QString& id : builtInIds()) {
        m_themes.insert(id, readJsonFile(QStringLiteral(":/themes/") + id + QStringLiteral(".json")));
        m_ids.append(id);
    }
    const QDir folder(userFolder());
    const QStringList files
        = folder.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QString& file : files) {
        const QJsonObject document = readJsonFile(folder.path() + QLatin1Char('/') + file);
        // An invalid file is skipped without a message, so one bad file does not keep the others
        // from being listed.
        if (!validate(document).isEmpty())
            continue;
        const QString id = document.value(QLatin1String("id")).toString();
        // A user file cannot replace a built-in theme, which also keeps the fallback theme intact.
        if (builtInIds().contains(id))
            continue;
        // Two files with one id: the later one in name order is kept, listed once.
        if (!m_themes.contains(id))
            m_ids.append(id);
        m_themes.insert(id, document);
    }
}

QString Theme::import(const QString& path)
{
    // Checked first for a precise reason: readJsonFile() returns the same empty object for each
    // kind of failure.
    if (QString problem = regularFileProblem(path); !problem.isEmpty())
        return problem;
    const QJsonObject document = readJsonFile(path);
    QString problem = validate(document);
    if (!problem.isEmpty())
        return problem;
    const QString id = document.value(QLatin1String("id")).toString();
    if (builtInIds().contains(id))
        return tr("that id belongs to a theme that comes with Stallwick");
    QDir().mkpath(userFolder());
    // The file is named after the id, not the source file, so importing the same id again replaces
    // the earlier file. QSaveFile writes to a temporary file and puts it in place on commit, so a
    // failed write leaves the old theme as it was.
    QSaveFile file(userFolder() + QLatin1Char('/') + id + QStringLiteral(".json"));
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(QJsonDocument(document).toJson(QJsonDocument::Indented)) < 0 || !file.commit())
        return file.errorString();
    // The imported theme is not selected, but it may be a new copy of the one in use, so the look
    // is applied again after the table is rebuilt.
    list();
    apply();
    return {};
}

QString Theme::remove(const QString& id)
{
    if (builtInIds().contains(id))
        return tr("this theme comes with Stallwick");
    // Looks for the name import() writes, <id>.json; a theme stored under another file name gives
    // this error.
    if (!QFile::remove(userFolder() + QLatin1Char('/') + id + QStringLiteral(".json")))
        return tr("the theme file could not be removed");
    list();
    // The current id may now name nothing. Selecting "default" stores the choice and applies it,
    // while the mode is kept.
    if (id == m_currentId) {
        select(QStringLiteral("default"), m_mode);
        emit message(tr("The theme in use was removed. Default is now in use."));
    }
    return {};
}

bool Theme::isDark() const
{
    if (m_mode == 2)
        return true;
    if (m_mode == 1)
        return false;
    // Mode 0 judges the stored platform palette, not the application's, which holds the theme's
    // colours by now.
    return compat::isDarkScheme(m_platformPalette);
}

QColor Theme::colour(const QString& key) const
{
    const QString set = isDark() ? QStringLiteral("dark") : QStringLiteral("light");
    // Each missing step gives an empty value, so an absent theme, set or key ends as empty text
    // here. A theme without a "dark" set thus shows the default theme's dark colours in dark mode.
    const QString text = m_themes.value(m_currentId).value(set).toObject().value(key).toString();
    if (!text.isEmpty())
        return QColor(text);
    return QColor(m_themes.value(QStringLiteral("default")).value(set).toObject().value(key).toString());
}

double Theme::metric(const QString& key) const
{
    const QJsonValue value = m_themes.value(m_currentId).value(QLatin1String("metrics")).toObject().value(key);
    // Tests the type and not the value, because 0 is a valid radius or row padding and must not
    // fall back.
    if (value.isDouble())
        return value.toDouble();
    return m_themes.value(QStringLiteral("default")).value(QLatin1String("metrics")).toObject().value(key).toDouble();
}

QString Theme::styleSheet() const
{
    static const QString k_template = QStringLiteral(
        "QTreeView,QListView,QLineEdit,QTableView{background:%1;border:%2px solid %3;border-radius:%4px}"
        "QTreeView:focus,QListView:focus,QLineEdit:focus,QTableView:focus{border:%5px solid %6}"
        "QTreeView::item,QListView::item{padding:%7px}"
        "QTreeView::item:selected,QListView::item:selected{background:%8;color:%9}"
        "QPushButton,QToolButton{border:%2px solid %3;border-radius:%4px;padding:4px 8px;background:%10}"
        "QToolButton{background:transparent;border-color:transparent}"
        "QToolButton:checked{background:%10;border-color:%3}"
        "QPushButton:hover,QToolButton:hover{border-color:%6}"
        "QPushButton:focus,QToolButton:focus{border:%5px solid %6}"
        "QPushButton:disabled,QToolButton:disabled{color:%11;font-style:italic}"
        "QDialog QLineEdit,QDialog QComboBox,QDialog QSpinBox{min-height:1.6em}"
        // The arrow at the end of a toolbar too short for its buttons: the padding of the
        // rule above would leave no room to draw it in.
        "QToolButton#qt_toolbar_ext_button{padding:0px;min-width:14px}"
        "#drawer{background:%12;border:%2px solid %3}");
    // Each arg() fills the lowest-numbered marker left, at every place it occurs, so the order
    // here must match %1 to %12. The seven single calls fill %1 to %7 and the last call fills %8
    // to %12. A new marker needs its argument at the matching position.
    return k_template.arg(colour(QStringLiteral("base")).name())
        .arg(number(metric(QStringLiteral("border"))))
        .arg(colour(QStringLiteral("border")).name())
        .arg(number(metric(QStringLiteral("radius"))))
        .arg(number(metric(QStringLiteral("focusWidth"))))
        .arg(colour(QStringLiteral("focus")).name())
        .arg(number(metric(QStringLiteral("rowPadding"))))
        .arg(colour(QStringLiteral("selection")).name(), colour(QStringLiteral("selectionText")).name(),
            colour(QStringLiteral("button")).name(), colour(QStringLiteral("disabled")).name(),
            colour(QStringLiteral("window")).name());
}

void Theme::apply()
{
    QPalette palette;
    // One theme colour may serve several palette roles; the tooltip roles follow the text and base
    // colours.
    const std::pair<const char*, QList<QPalette::ColorRole>> roles[] = {
        { "window", { QPalette::Window } },
        { "text", { QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText } },
        { "base", { QPalette::Base, QPalette::ToolTipBase } },
        { "alternate", { QPalette::AlternateBase } },
        { "dim", { QPalette::PlaceholderText } },
        { "button", { QPalette::Button } },
        { "selection", { QPalette::Highlight } },
        { "selectionText", { QPalette::HighlightedText } },
        { "border", { QPalette::Mid } },
        { "focus", { QPalette::Link } },
    };
    for (const auto& [key, list] : roles) {
        const QColor value = colour(QLatin1String(key));
        for (const QPalette::ColorRole role : list)
            palette.setBrush(QPalette::All, role, QBrush(value));
    }
    const QColor disabled = colour(QStringLiteral("disabled"));
    // Has to follow the loop above, which writes these roles for all colour groups, the disabled
    // one included.
    for (const QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        palette.setBrush(QPalette::Disabled, role, QBrush(disabled));
    QApplication::setPalette(palette);

    QFont font = QApplication::font();
    // The unscaled size is kept once, with 0 meaning not yet taken. Scaling the current font each
    // time would add up: 10 pt at 1.5 would give 15, then 22.5 on the next apply.
    if (m_baseFontSize == 0)
        m_baseFontSize = font.pointSizeF();
    font.setPointSizeF(m_baseFontSize * metric(QStringLiteral("fontScale")));
    QApplication::setFont(font);

    qApp->setStyleSheet(styleSheet());
    // Emitted last, so a receiver finds the palette, font and style sheet already in place.
    emit changed();
}

void Theme::load()
{
    // The table must be filled before the saved id can be looked up in it.
    list();
    QSettings settings;
    const QString saved = settings.value(QStringLiteral("theme/id"), QStringLiteral("default")).toString();
    // Text that is not a number reads as 0, follow the system; a stored 7 becomes 2.
    m_mode = std::clamp(settings.value(QStringLiteral("theme/mode"), 0).toInt(), 0, 2);
    m_currentId = m_themes.contains(saved) ? saved : QStringLiteral("default");
    apply();
    // The stored id is replaced too, so the message does not return at the next start. The saved
    // mode stays.
    if (m_currentId != saved) {
        SavedSettings().setValue(QStringLiteral("theme/id"), QStringLiteral("default"));
        emit message(
            tr("The theme \u201c%1\u201d is missing or not valid. Default is in use; choose another in View, Theme.")
                .arg(saved));
    }
}

void Theme::select(const QString& id, int mode)
{
    // An unknown id changes nothing: no setting is written and no signal is sent.
    if (!m_themes.contains(id))
        return;
    m_currentId = id;
    m_mode = mode;
    SavedSettings settings;
    settings.setValue(QStringLiteral("theme/id"), id);
    settings.setValue(QStringLiteral("theme/mode"), mode);
    apply();
}

void Theme::systemSchemeChanged(const QPalette& platform)
{
    // Stored in every mode, so a later switch back to mode 0 uses the system's latest palette.
    m_platformPalette = platform;
    if (m_mode == 0)
        apply();
}

} // namespace stallwick::gui
