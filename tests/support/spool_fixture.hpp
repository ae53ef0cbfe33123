// The fixture of the spool's tests: a spool below a scratch base, a scratch
// home, and helpers that craft and inspect rows through a raw connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "spool/spool.hpp"
#include "spool/store.hpp"
#include "support/fixtures.hpp"

namespace vesk::testing {

// The messages table exactly as a new spool stores it in sqlite_master: the
// text peers that read the file directly rely on.
inline constexpr std::string_view MESSAGES_TABLE_SQL =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// The raw connection open_spool returns for `id` below `base`, for crafting
// and inspecting rows; an empty connection (and a test failure) when it fails.
inline sqlite::Connection connect_spool(std::string_view id, const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    EXPECT_TRUE(db.has_value()) << db.error();
    return db ? std::move(*db) : sqlite::Connection{};
}

// Runs `sql` (one statement or several), a test failure naming it and
// SQLite's message when it fails.
inline void exec_sql(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

// First column of every row of `sql`, as integers.
inline std::vector<std::int64_t> column_ints(const sqlite::Connection& db, const std::string& sql) {
    std::vector<std::int64_t> values;
    auto statement = sqlite::prepare(db.get(), sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement) return values;
    while (sqlite::step(*statement).value_or(false)) {
        values.push_back(sqlite3_column_int64(statement->get(), 0));
    }
    return values;
}

// A spool below a scratch base, with RUQ_HOME pointing at a scratch home so
// that the ".has-messages" marker lands there.
class SpoolTest : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv ruq_home{"RUQ_HOME", home.path().string()};
    TempDir scratch;
    std::filesystem::path base = scratch.path();

    // The raw connection open_spool returns, for crafting and inspecting rows.
    sqlite::Connection connect(std::string_view id = "alpha") { return connect_spool(id, base); }

    static void exec(const sqlite::Connection& db, const std::string& sql) {
        exec_sql(db.get(), sql);
    }

    static std::vector<std::int64_t> ints(const sqlite::Connection& db, const std::string& sql) {
        return column_ints(db, sql);
    }

    // `sql` with ?1..?6 bound to a crafted row's values.
    static void insert_row(const sqlite::Connection& db, std::string_view from_id,
                           std::string_view body, std::int64_t created_at,
                           std::int64_t ttl_seconds = 0, std::int64_t delivered = 0,
                           std::int64_t deferred = 0) {
        auto insert = sqlite::prepare(
            db.get(),
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 1, from_id).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 2, body).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 3, created_at).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 4, ttl_seconds).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 5, delivered).has_value());
        ASSERT_TRUE(sqlite::bind(*insert, 6, deferred).has_value());
        ASSERT_TRUE(sqlite::run(*insert).has_value());
    }

    std::vector<std::int64_t> delivered_flags(std::string_view id = "alpha") {
        return ints(connect(id), "SELECT delivered FROM messages ORDER BY id");
    }

    // Rows crafted around the second `now`, in this id order:
    //   1 expired (created 61 s ago, ttl 60)   2 live at the boundary (60 s ago, ttl 60)
    //   3 ttl 0, from 1970                     4 negative ttl, from 1970, deferred
    //   5 expired and delivered                6 live and delivered
    static void craft_expiry_rows(const sqlite::Connection& db, std::int64_t now) {
        insert_row(db, "x", "expired", now - 61, 60, 0, 0);
        insert_row(db, "b", "boundary", now - 60, 60, 0, 0);
        insert_row(db, "z", "zero", 0, 0, 0, 0);
        insert_row(db, "n", "negative", 0, -5, 0, 1);
        insert_row(db, "x", "expired-delivered", now - 61, 60, 1, 0);
        insert_row(db, "l", "live-delivered", now - 60, 60, 1, 0);
    }

    static std::vector<std::int64_t> ids_of(const std::vector<SpooledMessage>& messages) {
        std::vector<std::int64_t> ids;
        for (const auto& message : messages) ids.push_back(message.id);
        return ids;
    }
};

inline std::int64_t now_seconds() {
    return spool_unix_time(std::chrono::system_clock::now());
}

}  // namespace vesk::testing
