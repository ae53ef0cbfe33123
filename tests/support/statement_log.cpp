#include "support/statement_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace vesk::testing {
namespace {

// The log in force; SQLite's auto-extension entry point has no context
// argument to carry it.
std::atomic<StatementLog*>& active_log() {
    static std::atomic<StatementLog*> log{nullptr};
    return log;
}

int on_trace(unsigned event, void* context, void* statement, void*) {
    auto* log = static_cast<StatementLog*>(context);
    if (log != active_log().load()) return 0;  // a connection of an earlier log
    if (event == SQLITE_TRACE_STMT) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql != nullptr) log->statement_started(sql);
    } else if (event == SQLITE_TRACE_CLOSE) {
        log->connection_closing();
    }
    return 0;
}

int install_trace(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (StatementLog* log = active_log().load()) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_CLOSE, on_trace, log);
    }
    return SQLITE_OK;
}

// SQLite takes every entry point as void (*)(void) and calls it with its own
// arguments; GCC exempts this target type from -Wcast-function-type.
void (*entry_point())() {
    return reinterpret_cast<void (*)()>(&install_trace);
}

}  // namespace

StatementLog::StatementLog() {
    active_log().store(this);
    sqlite3_auto_extension(entry_point());
}

StatementLog::~StatementLog() {
    sqlite3_cancel_auto_extension(entry_point());
    active_log().store(nullptr);
}

std::vector<std::string> StatementLog::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(statements_, {});
}

void StatementLog::on_next_close(std::function<void()> action) {
    const std::lock_guard lock(mutex_);
    on_close_ = std::move(action);
}

void StatementLog::statement_started(const char* sql) {
    const std::lock_guard lock(mutex_);
    if (std::ranges::find(statements_, sql) == statements_.end()) statements_.emplace_back(sql);
}

void StatementLog::connection_closing() {
    std::function<void()> action;
    {
        const std::lock_guard lock(mutex_);
        action = std::exchange(on_close_, nullptr);
    }
    if (action) action();
}

}  // namespace vesk::testing
