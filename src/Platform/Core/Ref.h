#pragma once

#include <atomic>
#include <concepts>
#include <utility>

#include "Platform/Core/Types.h"

namespace Cairn {

// The root of everything that is counted. Ref<T> is its only owner; T* and T& are lent.
class Object : Pinned {
public:
    int GetRetainCount() const { return mCount.load(std::memory_order_relaxed); }

    // Identity, unless the class compares by value.
    virtual bool Equals(const Object& other) const { return this == &other; }
    // A line that tells this object apart in a debugger or a log: "<Object 0x...>" unless the class says more.
    virtual std::string CopyDebugDescription() const;

protected:
    Object() = default;
    virtual ~Object();

private:
    template <typename>
    friend class Ref;

    void AddReference() const { mCount.fetch_add(1, std::memory_order_relaxed); }
    void DropReference() const {
        if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
    }
    void Destroy() const;

    mutable std::atomic<int> mCount = 1;
};

template <typename T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    Ref(const Ref& other) : Ref(Retaining(other.mObject)) {}
    Ref(Ref&& other) noexcept : mObject(other.Detach()) {}
    template <typename U>
    requires std::convertible_to<U*, T*> Ref(Ref<U> other) : mObject(other.Detach()) {}
    ~Ref() {
        if (mObject) static_cast<const Object*>(mObject)->DropReference();
    }

    Ref& operator=(Ref other) noexcept {
        std::swap(mObject, other.mObject);
        return *this;
    }

    T* Get() const { return mObject; }
    T* operator->() const { return mObject; }
    T& operator*() const { return *mObject; }
    explicit operator bool() const { return mObject != nullptr; }
    bool operator==(const Ref&) const = default;

    // Hands the reference across a C boundary; the other side adopts it.
    [[nodiscard]] T* Detach() { return std::exchange(mObject, nullptr); }

    static Ref Adopting(T* object) {
        Ref ref;
        ref.mObject = object;
        return ref;
    }
    static Ref Retaining(T* object) {
        if (object) static_cast<const Object*>(object)->AddReference();
        return Adopting(object);
    }

private:
    T* mObject = nullptr;
};

// Takes over a reference: a new object's, or one that came across a C boundary.
template <typename T>
Ref<T> Adopt(T* object) {
    return Ref<T>::Adopting(object);
}

// Keeps an object that was only lent. Null stays null.
template <typename T>
Ref<T> Retain(T* object) {
    return Ref<T>::Retaining(object);
}

template <typename T, typename... Arguments>
Ref<T> MakeRef(Arguments&&... arguments) {
    return Adopt(new T(std::forward<Arguments>(arguments)...));
}

// Equality by value that accepts null and is instant for one and the same object.
inline bool Equal(const Object* a, const Object* b) {
    return a == b || (a && b && a->Equals(*b));
}

}  // namespace Cairn
