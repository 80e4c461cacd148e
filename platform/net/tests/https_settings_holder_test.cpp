/*
 * Checks that a settings holder hands out one shared HTTP client until its settings are replaced,
 * and that concurrent callers agree on that client. Both tests compare shared pointers, so
 * equality means the same object, not equal settings.
 */
#include "platform/net/https_settings_holder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vplatform {
namespace {

struct ServiceSettings {
    std::string host = "https://127.0.0.1:9000";
    std::string caPem;
    std::string caFile;
};

TEST(HttpsSettingsHolder, OneClientUntilTheSettingsChangeAndTheOldOneLivesOnWithItsHolders) {
    HttpsSettingsHolder<ServiceSettings> holder;
    EXPECT_EQ(holder.current().host, "https://127.0.0.1:9000");
    auto first = holder.client();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(holder.client(), first) << "the client is made once";

    holder.set(ServiceSettings{"https://127.0.0.1:9001", "", "/nonexistent/ca.pem"});
    EXPECT_EQ(holder.current().host, "https://127.0.0.1:9001");
    EXPECT_EQ(holder.current().caFile, "/nonexistent/ca.pem");
    auto second = holder.client();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first) << "new settings, new client";
    // A count of 1 shows that the holder has let go of its own reference and `first` is the sole
    // owner.
    EXPECT_EQ(first.use_count(), 1) << "a request that holds the old client keeps it alive";
}

TEST(HttpsSettingsHolder, ConcurrentCallersShareOneClient) {
    HttpsSettingsHolder<ServiceSettings> holder;
    std::vector<std::shared_ptr<HttpClient>> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector that is not resized, so no lock is needed;
    // the joins order those writes before the comparison.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = holder.client(); });
    for (auto& t : threads) t.join();
    for (const auto& client : seen) EXPECT_EQ(client, seen.front());
}

}  // namespace
}  // namespace vplatform
