#pragma once

#include <functional>
#include <memory>

#include "Platform/Core/Value.h"

namespace Cairn {

// Delivers each post to its listeners on the posting thread, before the post returns. No lock is held meanwhile, so a
// listener may post, add and remove.
class OrbNotificationCenter : Pinned {
    struct Registration;

public:
    struct Notification {
        Key name;
        const void* object;
        const Value& payload;
    };
    using Callback = std::function<void(const Notification&)>;

    // Listens for as long as it lives. Removal waits for the calls that other threads are making.
    class [[nodiscard]] Listener {
    public:
        Listener() = default;
        Listener(Listener&& other) noexcept = default;
        Listener& operator=(Listener&& other) noexcept;
        ~Listener() { Remove(); }

        void Remove();
        explicit operator bool() const { return mRegistration != nullptr; }

    private:
        friend class OrbNotificationCenter;
        std::shared_ptr<Registration> mRegistration;
    };

    OrbNotificationCenter();
    ~OrbNotificationCenter();

    // No name means every name, and a null object every object.
    Listener AddListener(std::optional<Key> name, const void* object, Callback callback);
    void PostNotification(Key name, const void* object, const Value& payload = {});

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace Cairn
