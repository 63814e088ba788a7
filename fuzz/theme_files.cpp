// A theme file as the desktop program takes it: imported by the user, and found in the user's
// themes folder at start, with Qt on its offscreen platform. A file that is refused says why
// and changes nothing; one that is taken is listed once under its id, gives a colour for every
// key and sizes in their ranges in both modes, a style sheet with every place filled, and can
// be removed again.

#include "fuzz/target.hpp"
#include "gui/theme.hpp"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace theme_files_target {
namespace {

using stallwick::gui::Theme;

[[noreturn]] void broken(const char* rule, const QString& detail)
{
    std::fprintf(stderr, "broken rule: %s\n  %s\n", rule, detail.toUtf8().constData());
    std::abort();
}

#define THEME_CHECK(condition, detail)                                                                                 \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            broken(#condition, (detail));                                                                              \
    } while (false)

// Removed at the program's end, with what the runs left in it (a run that ends on a finding
// leaves it for a look).
std::unique_ptr<QTemporaryDir> g_scratch;

void write_file(const QString& path, const std::uint8_t* data, std::size_t size)
{
    QFile file(path);
    THEME_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), path);
    THEME_CHECK(
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) == static_cast<qint64>(size), path);
}

void check_in_use(Theme& theme, const QString& id)
{
    static const QRegularExpression unfilled(QStringLiteral("%[0-9]"));
    for (const int mode : { 1, 2 }) {
        theme.select(id, mode);
        THEME_CHECK(theme.currentId() == id && theme.isDark() == (mode == 2), id);
        for (const QString& key : Theme::colourKeys())
            THEME_CHECK(theme.colour(key).isValid(), key);
        THEME_CHECK(
            theme.metric(QStringLiteral("fontScale")) >= 0.8 && theme.metric(QStringLiteral("fontScale")) <= 2.0, id);
        const QString sheet = theme.styleSheet();
        THEME_CHECK(!unfilled.match(sheet).hasMatch(), sheet);
    }
}

void set_up_theme_files()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Settings and user themes live in a folder of this run only, in memory where there is a
    // memory file system: saving a theme or a setting syncs its file, which a disk makes slow.
    const bool in_memory = QDir(QStringLiteral("/dev/shm")).exists();
    g_scratch = in_memory ? std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/theme_files-XXXXXX"))
                          : std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", g_scratch->path().toUtf8());
    static int count = 1;
    static char name[] = "theme_files";
    static char* arguments[] = { name, nullptr };
    static QApplication application(count, arguments);
    QCoreApplication::setOrganizationName(QStringLiteral("Stallwick"));
    QCoreApplication::setApplicationName(QStringLiteral("stallwick"));
    Theme::instance()->load();
}

int theme_files(const std::uint8_t* data, std::size_t size)
{
    Theme& theme = *Theme::instance();
    const QStringList before = theme.ids();
    const QString input = g_scratch->path() + QStringLiteral("/input.json");
    write_file(input, data, size);

    // Imported: refused with a reason, or listed once under its id.
    const QString problem = theme.import(input);
    if (!problem.isEmpty()) {
        THEME_CHECK(theme.ids() == before, problem);
    } else {
        const QString id = stallwick::gui::readJsonFile(input).value(QLatin1String("id")).toString();
        THEME_CHECK(theme.ids().count(id) == 1 && !Theme::builtInIds().contains(id), id);
        check_in_use(theme, id);
        THEME_CHECK(theme.remove(id).isEmpty(), id);
        THEME_CHECK(!theme.ids().contains(id) && theme.currentId() == QStringLiteral("default"), id);
    }

    // Found in the themes folder at start: listed only when it passes the check.
    QDir().mkpath(Theme::userFolder());
    const QString placed = Theme::userFolder() + QStringLiteral("/placed.json");
    write_file(placed, data, size);
    theme.list();
    for (const QString& id : theme.ids()) {
        THEME_CHECK(Theme::validate(theme.document(id)).isEmpty() || Theme::builtInIds().contains(id), id);
        THEME_CHECK(theme.ids().count(id) == 1, id);
    }
    for (const QString& id : theme.ids()) {
        if (!Theme::builtInIds().contains(id))
            check_in_use(theme, id);
    }
    QFile::remove(placed);
    theme.list();
    theme.select(QStringLiteral("default"), 1);
    THEME_CHECK(theme.ids() == Theme::builtInIds(), theme.ids().join(QLatin1Char(',')));
    return 0;
}

const stallwick::fuzz::Registration k_registration(
    { .name = "theme_files", .run = theme_files, .set_up = set_up_theme_files });

} // namespace
} // namespace theme_files_target
