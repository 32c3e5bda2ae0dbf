/*
 * Checks how notifications reach listeners: which ones a post selects, on which thread and in what
 * order they run, and what happens when listeners are added or removed during a post. Delivery is
 * synchronous, so callbacks write to plain locals that the test reads afterwards. The last test
 * holds a callback open with promises to see that removal from another thread waits for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Platform/MediaCore/NotificationCenter.h"

namespace Cairn {
namespace {

const Key kFirst{"First"};
const Key kSecond{"Second"};

TEST(OrbNotificationCenter, DeliversOnThePostingThreadBeforeThePostReturns) {
    OrbNotificationCenter center;
    const int object = 0;
    // This needs no lock: the callbacks run on the posting thread, and the test thread reads it
    // only after the join.
    std::vector<std::string> heard;
    std::thread::id deliveredOn;
    // A null object here hears posts about any object, and an absent name below hears any name.
    // The third post matches both listeners, which are called in the order they were added, so
    // three posts give four entries.
    auto byName = center.AddListener(kFirst, nullptr, [&](const auto& note) {
        heard.push_back(note.name.GetName() + ":" + std::to_string(*note.payload.AsInteger()));
        deliveredOn = std::this_thread::get_id();
    });
    auto byObject = center.AddListener(std::nullopt, &object,
                                       [&](const auto& note) { heard.push_back("object:" + note.name.GetName()); });

    std::thread poster([&] {
        center.PostNotification(kFirst, nullptr, 1);
        center.PostNotification(kSecond, &object);
        center.PostNotification(kFirst, &object, 2);
        EXPECT_EQ(heard.size(), 4u);
        EXPECT_EQ(deliveredOn, std::this_thread::get_id());
    });
    poster.join();
    EXPECT_EQ(heard, (std::vector<std::string>{"First:1", "object:Second", "First:2", "object:First"}));
}

TEST(OrbNotificationCenter, AListenerMayPostAddAndRemoveWhileItIsCalled) {
    OrbNotificationCenter center;
    std::vector<std::string> heard;
    // Both handles exist before the callbacks are made, because the first callback assigns one and
    // the second removes itself through the other.
    OrbNotificationCenter::Listener second;
    OrbNotificationCenter::Listener late;
    auto first = center.AddListener(kFirst, nullptr, [&](const auto&) {
        heard.push_back("first begins");
        center.PostNotification(kSecond, nullptr);  // nests
        late = center.AddListener(kFirst, nullptr, [&](const auto&) { heard.push_back("late"); });
        heard.push_back("first ends");
    });
    second = center.AddListener(kSecond, nullptr, [&](const auto&) {
        heard.push_back("second");
        second.Remove();  // removes itself while it runs
    });

    center.PostNotification(kFirst, nullptr);
    center.PostNotification(kSecond, nullptr);
    EXPECT_EQ(heard, (std::vector<std::string>{"first begins", "second", "first ends"}))
        << "one added during a post hears the next one";
    // Without this removal the next post would run the first callback again, and the list would
    // hold its entries as well as "late".
    first.Remove();
    heard.clear();
    center.PostNotification(kFirst, nullptr);
    EXPECT_EQ(heard, (std::vector<std::string>{"late"}));
}

TEST(OrbNotificationCenter, RemovingWaitsForTheCallsThatOtherThreadsAreMaking) {
    OrbNotificationCenter center;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running = false;
    auto listener = center.AddListener(kFirst, nullptr, [&](const auto&) {
        running = true;
        entered.set_value();
        // The callback stays here until the release, and clears the running flag only afterwards,
        // so a removal that returned too early would find the flag still set.
        released.wait();
        running = false;
    });

    std::thread poster([&] { center.PostNotification(kFirst, nullptr); });
    // Removal starts only once the callback is known to have been entered.
    entered.get_future().wait();
    std::thread remover([&] {
        listener.Remove();
        EXPECT_FALSE(running) << "Remove returned while the call still ran";
    });
    release.set_value();
    remover.join();
    poster.join();

    // The removed listener must stay silent in this post: setting its promise a second time would
    // throw.
    int after = 0;
    auto counter = center.AddListener(kFirst, nullptr, [&](const auto&) { ++after; });
    center.PostNotification(kFirst, nullptr);
    EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace Cairn
