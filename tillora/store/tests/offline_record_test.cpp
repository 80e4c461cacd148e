/*
 * Checks the stored request records: how error codes pass to and from text, how records are
 * ordered by age, and how a transaction record is turned into the view the host sees. The records
 * are built in memory from literal values; no store is opened.
 */
#include "tillora/store/offline_record.h"

#include <gtest/gtest.h>

#include "tillora/config/tillora_exception.h"

using namespace vendamo;

// Empty pieces are dropped, a piece that is no number reads as 0, and writing puts a comma after
// each code: "abc,12" gives {0, 12} and then "0,12,".
TEST(OfflineRecord, ErrorCodesTextRoundTrip) {
    const struct {
        std::optional<std::string> text;
        std::vector<std::int32_t> codes;
        std::string written;
    } cases[] = {
        {"5107,", {5107}, "5107,"},
        {",,5029", {5029}, "5029,"},
        {"5107,5029,", {5107, 5029}, "5107,5029,"},
        {"", {}, ""},
        {std::nullopt, {}, ""},
        {"abc,12", {0, 12}, "0,12,"},
    };
    for (const auto& c : cases) {
        OfflineRecord record("<x/>", "2026-01-02-03-04-05", "https://127.0.0.1/op", 45, 0);
        // Starts from a code already set, so the empty and absent texts must clear the list, not
        // leave it alone.
        record.setErrorCodes({1});
        record.setErrorCodesFromString(c.text);
        EXPECT_EQ(record.errorCodes(), c.codes) << c.text.value_or("(absent)");
        EXPECT_EQ(record.errorCodesString(), c.written) << c.text.value_or("(absent)");
    }
}

TEST(OfflineRecord, OrdersByCreationTextOldestFirst) {
    const OfflineRecord second("", "2026-03-02-00-00-00", "", 0, 0);
    const OfflineRecord tenth("", "2026-03-10-00-00-00", "", 0, 0);
    const OfflineRecord tenthAgain("", "2026-03-10-00-00-00", "", 0, 1);
    EXPECT_EQ(second.compare(tenth), -1);
    EXPECT_EQ(tenth.compare(second), 1);
    // Equal creation texts compare as 0 although the last argument differs.
    EXPECT_EQ(tenth.compare(tenthAgain), 0);
}

TEST(OfflineTransactionRecord, HostViewAndMissingReference) {
    OfflineTransactionRecord record("<req/>", "2026-07-04-13-05-09", "https://127.0.0.1/op", 30, "1250", "0",
                                    "ref-1", 1, "sale", 1, std::string(TLROfflineTransactionScopePublic),
                                    std::nullopt);
    record.setGuid(42);
    record.setErrorCodesFromString("5107,");
    EXPECT_EQ(record.linkedVureDuduRef(), "");
    EXPECT_EQ(record.guid(), 42);
    EXPECT_FALSE(record.lastRetryDateAndTime());

    const auto view = OfflineRequest::fromRecord(record);
    // The view puts the day first: 2026-07-04 becomes 04/07/2026.
    EXPECT_EQ(view.dateTime(), "04/07/2026 13:05:09");
    EXPECT_EQ(view.amount(), "1250");
    EXPECT_EQ(view.userReference(), "ref-1");
    EXPECT_EQ(view.state(), 1);
    EXPECT_EQ(view.type(), "sale");
    EXPECT_EQ(view.guid(), 42);
    EXPECT_EQ(view.errorCodes(), (std::vector<std::int32_t>{5107}));

    try {
        OfflineRequest::init();
        FAIL() << "init must not make an object";
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.reason(), "OfflineRequest cannot be created by calling init");
    }
}
