#pragma once

#include <semaphore.h>

#include <atomic>
#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/Queues.h"
#include "Platform/MediaCore/Time.h"

namespace KEL::Unit {

class KELUAudioOutput;

// What the device's IO thread tells the message thread: a lock-free ring of one producer and one consumer, and a
// semaphore that wakes the consumer. Sending neither locks nor allocates.
//
// Call order: Drain (before the consumer starts), Open, then Send on the producer and Receive on the consumer, then
// Close once the usual producer has stopped: Close is then the one producer, and its quit message ends the consumer.
class MessageChannel {
public:
    // A message carries the latency of the device that sent it: a change of device may make the unit's own over again
    // before the message is read.
    enum : FourCC { kMessage_Primed = "maop"_4cc, kMessage_Reset = "maor"_4cc, kMessage_Quit = "quit"_4cc };
    struct Message {
        FourCC signature = 0;
        KELUAudioOutput* unit = nullptr;
        OrbTime latency = kOrbTimeInvalid;  // from the moment it was sent
        UInt64 sentAt = 0;                  // host time
    };

    explicit MessageChannel(std::size_t capacity);
    ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    void Drain();  // what a previous run left unread goes
    void Open() { mOpen = true; }
    bool IsOpen() const { return mOpen; }
    // kNoErr, and nothing sent, while closed; kOrbErr_SimpleQueueFull when the ring is full.
    Status Send(const Message& message);
    void Close(KELUAudioOutput* unit);
    // Waits for the next message; none for the quit message.
    std::optional<Message> Receive();

private:
    Ref<OrbSimpleQueue<Message>> mMessageRing;
    sem_t mMessageSemaphore;
    std::atomic<bool> mOpen = false;
};

}  // namespace KEL::Unit
