/*
 * Passes messages through a ring and counts them on a semaphore, so the receiver sleeps only after
 * finding the ring empty. Closing turns further sends into no-ops, then queues the quit message
 * that ends the receiver.
 */
#include "Bundle/Units/Output/Audio/MessageChannel.h"

#include <cerrno>
#include <thread>

namespace KEL::Unit {

MessageChannel::MessageChannel(std::size_t capacity) : mMessageRing(OrbSimpleQueue<Message>::Create(capacity)) {
    sem_init(&mMessageSemaphore, 0, 0);
}

MessageChannel::~MessageChannel() {
    sem_destroy(&mMessageSemaphore);
}

void MessageChannel::Drain() {
    while (mMessageRing->Dequeue()) {
    }
}

Status MessageChannel::Send(const Message& message) {
    if (!mOpen) return kNoErr;
    if (!mMessageRing->Enqueue(message)) return kOrbErr_SimpleQueueFull;
    return sem_post(&mMessageSemaphore) == 0 ? kNoErr : StatusFromErrno(errno);
}

void MessageChannel::Close(KELUAudioOutput* unit) {
    mOpen = false;
    while (!mMessageRing->Enqueue({kMessage_Quit, unit})) std::this_thread::yield();
    sem_post(&mMessageSemaphore);
}

std::optional<MessageChannel::Message> MessageChannel::Receive() {
    for (;;) {
        // Checking the ring again after each wake makes surplus semaphore counts harmless.
        if (std::optional<Message> message = mMessageRing->Dequeue()) {
            if (message->signature == kMessage_Quit) return std::nullopt;
            return message;
        }
        // An interrupted wait is simply repeated.
        while (sem_wait(&mMessageSemaphore) != 0) {
        }
    }
}

}  // namespace KEL::Unit
