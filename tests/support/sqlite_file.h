// A records file read with SQLite itself, beside the program: what a query
// gives, its rows joined by commas ("cannot open" or "cannot prepare" when
// it does not run).
#pragma once
#include <sqlite3.h>

#include <filesystem>
#include <string>

inline std::string sqlite_text(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string text = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // A station's sender may hold the file a moment after its command
        // ended; a change made here then waits for it, as the program does.
        sqlite3_busy_timeout(db, 15'000);
        sqlite3_stmt* st = nullptr;
        text = "cannot prepare";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            text.clear();
            for (bool first = true; sqlite3_step(st) == SQLITE_ROW; first = false) {
                const auto* t = sqlite3_column_text(st, 0);
                text += std::string(first ? "" : ",") +
                        (t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return text;
}
