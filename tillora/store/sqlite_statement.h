#pragma once

// One prepared statement of the store, finalised (or handed back to its connection's cache) on every
// path. Internal to the store's sources.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/value.h"
#include "tillora/config/optional_text.h"

namespace vendamo::detail {

// Prepared statements of one connection kept for reuse, by SQL text: preparing is most of the cost of
// a one-row read or write. Kept statements are reset with nothing bound: they hold no read lock, and no
// value written last stays bound to them. Not thread-safe: the owner serialises every use (the store does so
// with its connection lock), and clears it before the connection closes.
class StatementCache {
  public:
    StatementCache() = default;
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The kept statement for `sql` on `db`, taken out of the cache, or nullptr.
    sqlite3_stmt* take(sqlite3* db, const std::string& sql) {
        if (db != db_) return nullptr;
        const auto it = kept_.find(sql);
        if (it == kept_.end()) return nullptr;
        sqlite3_stmt* stmt = it->second;
        kept_.erase(it);
        return stmt;
    }
    // Keeps a statement of `db` that is reset and has nothing bound. A cache serves one connection: a
    // statement of another, or a second one for the same text (a nested use), is finalised instead.
    void give(sqlite3* db, std::string sql, sqlite3_stmt* stmt) {
        if (!db_) db_ = db;
        if (db != db_ || !kept_.try_emplace(std::move(sql), stmt).second) sqlite3_finalize(stmt);
    }
    void clear() {
        for (const auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
        kept_.clear();
        db_ = nullptr;
    }
    std::size_t size() const { return kept_.size(); }

  private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql) { prepare(db, sql); }
    // A statement taken from `cache` when it keeps one for `sql`, and given back to it afterwards. The
    // cache must outlive the statement.
    Statement(StatementCache& cache, sqlite3* db, std::string sql) : cache_(&cache), db_(db) {
        stmt_ = cache.take(db, sql);
        if (stmt_) {
            rc_ = SQLITE_OK;
        } else {
            prepare(db, sql);
        }
        sql_ = std::move(sql);
    }
    ~Statement() {
        if (!cache_ || !ok()) {
            sqlite3_finalize(stmt_);
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        cache_->give(db_, std::move(sql_), stmt_);
    }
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
    std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::optional<vplatform::Bytes> blob(int column) const {
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
        return p ? vplatform::Bytes(p, p + n) : vplatform::Bytes{};
    }

  private:
    void prepare(sqlite3* db, std::string_view sql) {
        rc_ = db ? sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr)
                 : SQLITE_MISUSE;
        if (rc_ == SQLITE_OK && !stmt_) rc_ = SQLITE_MISUSE;
    }

    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_MISUSE;
    StatementCache* cache_ = nullptr;
    sqlite3* db_ = nullptr;
    std::string sql_;
};

}  // namespace vendamo::detail
