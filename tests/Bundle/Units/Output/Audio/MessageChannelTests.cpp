/*
 * Checks that a MessageChannel carries messages in order from sender to receiver, only between
 * Open and Close, and that Drain empties it between runs. Messages are told apart by the number in
 * sentAt.
 */
#include "Bundle/Units/Output/Audio/MessageChannel.h"

#include <gtest/gtest.h>

#include <thread>

namespace KEL::Unit {
namespace {

using Message = MessageChannel::Message;

Message Numbered(UInt64 n) {
    return {.signature = MessageChannel::kMessage_Reset, .sentAt = n};
}

TEST(MessageChannel, DeliversWhatIsSentWhileOpenInOrderUntilTheQuit) {
    MessageChannel channel(4);
    EXPECT_EQ(channel.Send(Numbered(1)), kNoErr);  // closed: nothing goes
    channel.Open();
    for (UInt64 n = 2; n <= 5; ++n) EXPECT_EQ(channel.Send(Numbered(n)), kNoErr);
    // Messages 2 to 5 fill the four places. Had message 1 been kept while closed, 5 would already
    // have been refused.
    EXPECT_EQ(channel.Send(Numbered(6)), kOrbErr_SimpleQueueFull);
    for (UInt64 n = 2; n <= 4; ++n) EXPECT_EQ(channel.Receive()->sentAt, n);
    channel.Close(nullptr);
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_EQ(channel.Send(Numbered(7)), kNoErr);
    // Message 5 was sent before the close, so it still arrives; the empty result after it marks
    // the end.
    EXPECT_EQ(channel.Receive()->sentAt, 5u);
    EXPECT_FALSE(channel.Receive());
}

// A run that ended with messages unread leaves none for the next, which still wakes only on its own.
TEST(MessageChannel, ANewRunStartsWithNoneOfTheLastRunsMessages) {
    MessageChannel channel(4);
    channel.Open();
    (void)channel.Send(Numbered(1));
    (void)channel.Send(Numbered(2));
    channel.Close(nullptr);
    channel.Drain();
    channel.Open();
    std::optional<Message> received;
    // Receive may run before the send and has to wait for it. A leftover message would come back
    // as 1 or 2 instead of 3.
    std::thread consumer([&] { received = channel.Receive(); });
    EXPECT_EQ(channel.Send(Numbered(3)), kNoErr);
    consumer.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->sentAt, 3u);
}

}  // namespace
}  // namespace KEL::Unit
