#include "temporal-service/listing/background_describes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "temporal-service/testing/fake_listing_calls.h"

namespace drelk::listing {
namespace {

using namespace std::chrono_literals;
using fakes::Described;
using fakes::FakeDescribes;

// Asked for any number of times while waiting, a schedule is described once,
// at most `batch` at a time, and each answer is applied; Stop ends the thread
// and later adds are ignored.
TEST(BackgroundDescribes, EachWaitingIdOnceAFewAtATimeAndNothingAfterStop) {
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 8);
    std::mutex mu;
    std::map<std::string, int> applied;  // guarded by mu
    BackgroundDescribes later(
        pool,
        [&](const std::string& id, const DescribeOutcome& d) {
            std::lock_guard lock(mu);
            applied[id] += d ? 1 : 100;
        },
        2);
    for (int round = 0; round < 3; ++round) {
        for (const char* id : {"a", "b", "c"}) later.Add(id);
    }
    const auto drain = [&] {
        for (int i = 0; i < 500 && later.Waiting() != 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(later.Waiting(), 0u);
    };
    for (std::size_t n = 0; n < 3; ++n) {
        auto sent = fake.awaitSent(n + 1);
        fake.answer(n, sent[n].key == "c" ? fakes::Failed(grpc::StatusCode::UNAVAILABLE, "down") : Described(false));
    }
    drain();
    std::multiset<std::string> keys;
    for (const auto& s : fake.sent()) keys.insert(s.key);
    EXPECT_EQ(keys, (std::multiset<std::string>{"a", "b", "c"})) << "each once";
    EXPECT_LE(fake.maxInFlight(), 2u);
    // Once its batch is applied, an id may be asked for again (a failed one by the next listing).
    later.Add("c");
    auto sent = fake.awaitSent(4);
    EXPECT_EQ(sent[3].key, "c");
    fake.answer(3, Described(false));
    drain();
    later.Stop();
    later.Add("e");  // ignored
    std::lock_guard lock(mu);
    EXPECT_EQ(applied["a"], 1);
    EXPECT_EQ(applied["b"], 1);
    EXPECT_EQ(applied["c"], 101);
    EXPECT_FALSE(applied.contains("e"));
    for (const auto& s : fake.sent()) EXPECT_NE(s.key, "e");
}

}  // namespace
}  // namespace drelk::listing
