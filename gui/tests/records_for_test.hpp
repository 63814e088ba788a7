#pragma once

// RecordsForTest: the connection list's records, for tests and benchmarks that set them up by
// hand. The program itself changes records only through ConnectionList's requests.

#include "gui/connection_list.hpp"

#include <QMap>
#include <QString>

namespace stallwick::gui {

struct RecordsForTest {
    static QMap<QString, Connection>& of(ConnectionList& list) { return list.m_records; }
};

} // namespace stallwick::gui
