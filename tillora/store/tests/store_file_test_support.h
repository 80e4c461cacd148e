#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/scoped_test_paths.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo::testing {

using Row = std::vector<std::optional<std::string>>;

// A connection of the test's own, outside the store, to build fixtures and to look at files.
class RawDatabase {
  public:
    explicit RawDatabase(const std::filesystem::path& path,
                         const std::optional<std::string>& key = std::nullopt);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // Runs every statement of the text; false with the message kept when one fails.
    bool exec(const std::string& sql);
    // Rows of one query; nullopt when it cannot run (for example, a wrong key).
    std::optional<std::vector<Row>> query(const std::string& sql);
    std::string lastError() const { return lastError_; }

  private:
    Database* db_ = nullptr;
    std::string lastError_;
};

// Each test starts with fresh folders, no open store and no installed services. The store alone, with
// no configuration above it: the stored requests' queries filter by the live mode the test sets here
// (live, the configuration's default, until it sets another).
class StoreFileTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the database with the password.
    void openStore(const std::string& password = "correct horse");
    void closeStore();
    std::filesystem::path encryptedPath() const;
    void setStoreLiveMode(bool live) { liveMode_->store(live); }

    std::unique_ptr<vplatform::ScopedTestPaths> paths_;

  private:
    std::shared_ptr<std::atomic<bool>> liveMode_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace vendamo::testing
