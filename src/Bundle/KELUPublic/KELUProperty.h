#pragma once

// The plumbing of a unit's three property operations. A property reads like this:
//
//     GetPropertyInfo:  RequireScope(address, Scope::Global);
//                       return Writable<UInt8>(!IsInitialized());
//     GetProperty:      return result.Set(mDVMode);
//     SetProperty:      RequireScope(address, Scope::Global);
//                       RequireUninitialized();
//                       return Assign(mDVMode, value.As<UInt8>(), address);

#include <cstring>
#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/Ref.h"
#include "Platform/Host/UnitProperties.h"

namespace KEL::Unit {

template <typename T>
concept PlainValue = std::is_trivially_copyable_v<T>;

// An object property is a pointer: Writable<OrbClock*>().
template <PlainValue T>
constexpr PropertyInfo Writable(bool writableNow = true) {
    return {sizeof(T), writableNow};  // NOLINT(bugprone-sizeof-expression)
}

template <PlainValue T>
constexpr PropertyInfo ReadOnly() {
    return Writable<T>(false);
}

template <PlainValue T>
constexpr PropertyInfo ArrayOf(std::size_t count, bool writableNow) {
    return {static_cast<UInt32>(count * sizeof(T)), writableNow};
}

inline void RequireScope(const PropertyAddress& address, Scope scope) {
    Require(address.scope == scope, kCairnErr_InvalidScope);
}

inline void RequireScope(const PropertyAddress& address, Scope one, Scope other) {
    Require(address.scope == one || address.scope == other, kCairnErr_InvalidScope);
}

// The global scope, and its only element.
inline void RequireGlobalElement(const PropertyAddress& address) {
    RequireScope(address, Scope::Global);
    Require(address.element == 0, kCairnErr_InvalidElement);
}

// The value of a set. Each reader throws `wrongSize` unless the size fits its type.
class PropertyValue {
public:
    // The dispatcher passes `unannounced`, which MarkUnannounced sets.
    explicit PropertyValue(ByteSpan bytes, bool* unannounced = nullptr) : mBytes(bytes), mUnannounced(unannounced) {}

    ByteSpan GetBytes() const { return mBytes; }

    // A set that succeeds and changes nothing, such as a value equal to the stored one, says so: the dispatcher then
    // tells no listener of it.
    void MarkUnannounced() const {
        if (mUnannounced) *mUnannounced = true;
    }
    bool IsUnannounced() const { return mUnannounced && *mUnannounced; }

    template <PlainValue T>
    T As(Status wrongSize = kCairnErr_InvalidValue) const {
        Require(mBytes.size() == Writable<T>().size, wrongSize);
        return AsAtLeast<T>();
    }

    // Ignores what follows the T.
    template <PlainValue T>
    T AsAtLeast(Status wrongSize = kCairnErr_InvalidValue) const {
        static_assert(!std::same_as<T, bool>, "a byte from outside is read with AsFlag");
        Require(mBytes.size() >= Writable<T>().size, wrongSize);
        T value;
        std::memcpy(static_cast<void*>(&value), mBytes.data(), Writable<T>().size);
        return value;
    }

    // One byte; anything but 0 is true.
    bool AsFlag(Status wrongSize = kCairnErr_InvalidValue) const { return As<UInt8>(wrongSize) != 0; }

    template <std::derived_from<Object> T>
    Ref<T> AsObject(Status wrongSize = kCairnErr_InvalidValue) const {
        return Retain(As<T*>(wrongSize));
    }

    // As many whole elements as there are.
    template <PlainValue T>
    std::vector<T> AsArray() const {
        std::vector<T> values(mBytes.size() / sizeof(T));
        if (!values.empty()) std::memcpy(static_cast<void*>(values.data()), mBytes.data(), values.size() * sizeof(T));
        return values;
    }

private:
    ByteSpan mBytes;
    bool* mUnannounced;
};

// Where a get puts its value: exactly as much room as GetPropertyInfo asked for.
class PropertyResult {
public:
    explicit PropertyResult(MutableByteSpan room) : mRoom(room) {}

    MutableByteSpan GetBytes() const { return mRoom; }

    // A bool is one byte. A raw pointer is lent.
    template <PlainValue T>
    void Set(const T& value) const {
        Require(mRoom.size() == Writable<T>().size, kCairnErr_BadSize);
        std::memcpy(mRoom.data(), &value, mRoom.size());
    }

    // The caller gets a reference of its own.
    template <typename T>
    void Set(Ref<T> object) const {
        Set(object.Get());
        static_cast<void>(object.Detach());
    }

    // As many elements as fit.
    template <typename Range>
    void SetArray(const Range& values) const {
        const ByteSpan bytes = std::as_bytes(std::span(values));
        const std::size_t size = std::min(bytes.size(), mRoom.size());
        if (size > 0) std::memcpy(mRoom.data(), bytes.data(), size);
    }

private:
    MutableByteSpan mRoom;
};

}  // namespace KEL::Unit
