/*
 * Wraps one SQLite statement from preparation to finalising. The constructor compiles the SQL and
 * keeps the result code, which ok() reports before the caller binds parameters, steps and reads
 * the columns of the current row. Later bind and step calls return their own codes and leave the
 * kept one alone. Parameters count from 1 and columns from 0, as in SQLite.
 */
#pragma once

// One prepared statement of the store, finalised on every path. Internal to the store's sources.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"
#include "tillora/config/optional_text.h"

namespace vendamo::detail {

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql) {
        rc_ = db ? sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr)
                 : SQLITE_MISUSE;
        // SQL that is empty or only a comment prepares without error but yields no statement, so
        // it is turned into a failure here.
        if (rc_ == SQLITE_OK && !stmt_) rc_ = SQLITE_MISUSE;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalise the same statement a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    int rc() const { return rc_; }

    int bind(int index, std::string_view text) {
        // An empty view may have no storage; bind the empty text, never NULL.
        return sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT);
    }
    int bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    // An absent text is bound as NULL.
    int bind(int index, const OptionalText& text) {
        return text ? bind(index, std::string_view(*text)) : sqlite3_bind_null(stmt_, index);
    }
    int bindBlob(int index, const vplatform::Bytes& data) {
        // A null pointer would bind NULL, so empty data passes a non-null pointer with length 0
        // and is stored as an empty blob.
        return sqlite3_bind_blob(stmt_, index, data.empty() ? "" : static_cast<const void*>(data.data()),
                                 static_cast<int>(data.size()), SQLITE_TRANSIENT);
    }
    int bind(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
    int step() { return sqlite3_step(stmt_); }

    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    OptionalText text(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        if (!p) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    // A column's text without a copy; valid until the next step. Empty for NULL.
    std::string_view view(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        if (!p) return {};
        return {reinterpret_cast<const char*>(p),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
    }
    // NULL reads as 0 here; isNull tells it from a stored 0.
    std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::optional<vplatform::Bytes> blob(int column) const {
        // SQLite returns a null pointer for an empty blob as well as for NULL, so the type is
        // asked first to keep the two apart.
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
        return p ? vplatform::Bytes(p, p + n) : vplatform::Bytes{};
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_MISUSE;
};

}  // namespace vendamo::detail
