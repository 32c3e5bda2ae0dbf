#pragma once

// The value model of options, attachments and extensions.
// Arrays and dictionaries take no lock: whoever fills one does so before sharing it.

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Core/Ref.h"

namespace Cairn {

// An interned name. Making one takes a lock, so keys are constants; comparing two compares pointers.
class Key {
public:
    explicit Key(std::string_view name);
    const std::string& GetName() const { return *mName; }
    bool operator==(const Key&) const = default;

private:
    const std::string* mName;
};

// UTF-8 text.
class String final : public Object {
public:
    static Ref<String> Create(std::string_view text);
    const std::string& GetText() const { return mText; }
    bool Equals(const Object& other) const override;
    std::string CopyDebugDescription() const override;  // the text in double quotes

private:
    explicit String(std::string_view text) : mText(text) {}
    const std::string mText;
};

class Data final : public Object {
public:
    static Ref<Data> Create(ByteSpan bytes);
    ByteSpan GetBytes() const { return mBytes; }
    bool Equals(const Object& other) const override;
    std::string CopyDebugDescription() const override;  // the bytes in hexadecimal, in angle brackets

private:
    explicit Data(ByteSpan bytes);
    const std::vector<std::byte> mBytes;
};

// Nothing, a Boolean, a number or a counted object. A reader answers empty for a value of another kind.
class Value {
public:
    Value() = default;
    template <std::same_as<bool> T>
    Value(T flag) : mValue(flag) {}
    template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>) || std::is_enum_v<T> Value(T number)
        : mValue(static_cast<SInt64>(number)) {}
    Value(double number) : mValue(number) {}
    Value(std::string_view text) : Value(String::Create(text)) {}
    Value(const std::string& text) : Value(String::Create(text)) {}
    Value(const char* text) : Value(String::Create(text)) {}
    // A null reference gives the null value.
    template <std::derived_from<Object> T>
    Value(Ref<T> object) {
        if (object) mValue = Ref<Object>(std::move(object));
    }

    // Data that holds a record in the machine's own layout.
    template <typename T>
    requires std::is_trivially_copyable_v<T>
    static Value FromRecord(const T& record) { return Data::Create(std::as_bytes(One(record))); }

    bool IsNull() const { return mValue.index() == 0; }
    std::optional<bool> AsBoolean() const;
    std::optional<SInt64> AsInteger() const;  // a fraction is cut off
    std::optional<double> AsDouble() const;
    std::optional<std::string> AsString() const;

    // The object, lent for as long as the value lives, when it is a T.
    template <std::derived_from<Object> T>
    T* As() const {
        const auto* object = std::get_if<Ref<Object>>(&mValue);
        return object ? dynamic_cast<T*>(object->Get()) : nullptr;
    }

    // The record in data of exactly its size.
    template <typename T>
    requires std::is_trivially_copyable_v<T> std::optional<T> AsRecord()
    const {
        const Data* data = As<Data>();
        if (!data || data->GetBytes().size() != sizeof(T)) return std::nullopt;
        T record;
        std::memcpy(static_cast<void*>(&record), data->GetBytes().data(), sizeof(T));
        return record;
    }

    // Deep; numbers compare by what they are worth.
    bool operator==(const Value& other) const;

    // One line for a log: null, true or false, the number, or the object's own description.
    std::string CopyDebugDescription() const;

private:
    std::variant<std::monostate, bool, SInt64, double, Ref<Object>> mValue;
};

class Array final : public Object {
public:
    static Ref<Array> Create(std::vector<Value> values = {});
    Ref<Array> Copy() const;

    std::size_t GetCount() const { return mValues.size(); }
    const Value& Get(std::size_t index) const;  // the null value past the end
    void Append(Value value);

    auto begin() const { return mValues.begin(); }
    auto end() const { return mValues.end(); }
    bool Equals(const Object& other) const override;
    std::string CopyDebugDescription() const override;  // "(first, second)"

private:
    Array() = default;
    std::vector<Value> mValues;
};

class Dictionary final : public Object {
public:
    struct Entry {
        Key key;
        Value value;
    };

    static Ref<Dictionary> Create(std::initializer_list<Entry> entries = {});
    Ref<Dictionary> Copy() const;

    std::size_t GetCount() const { return mEntries.size(); }
    bool Contains(Key key) const { return !Get(key).IsNull(); }
    const Value& Get(Key key) const;  // the null value for an absent key
    void Set(Key key, Value value);   // the null value removes the key
    void Remove(Key key) { Set(key, {}); }

    auto begin() const { return mEntries.begin(); }
    auto end() const { return mEntries.end(); }
    bool Equals(const Object& other) const override;    // whatever the order
    std::string CopyDebugDescription() const override;  // "{key = value; other = value}", in the order set

private:
    Dictionary() = default;
    std::vector<Entry> mEntries;
};

}  // namespace Cairn
