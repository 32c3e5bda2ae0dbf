/*
 * Carries the loosely typed values that options and attachments are made of. A value holds
 * nothing, a flag, a number or a counted object, and the objects are text, bytes, lists and keyed
 * entries. Comparing and describing run recursively, from a value to its object and from a
 * container to its values. Names are interned, so a dictionary finds an entry by comparing
 * pointers along its list.
 */
#include "Platform/Core/Value.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace Cairn {
namespace {

// Get lends this one for a missing index or key, so that reference does not depend on the
// container's life.
constinit const Value kNullValue;

// Equal names get the same address, and a set's nodes stay where they are as it grows, so a Key
// can keep the pointer and compare by it.
const std::string* Intern(std::string_view name) {
    static std::mutex mutex;
    static auto* names = new std::set<std::string, std::less<>>;  // outlives every key
    const std::lock_guard lock(mutex);
    return &*names->emplace(name).first;
}

}  // namespace

Key::Key(std::string_view name) : mName(Intern(name)) {}

Ref<String> String::Create(std::string_view text) {
    return Adopt(new String(text));
}

bool String::Equals(const Object& other) const {
    const auto* string = dynamic_cast<const String*>(&other);
    return string && mText == string->mText;
}

Data::Data(ByteSpan bytes) : mBytes(bytes.begin(), bytes.end()) {}

Ref<Data> Data::Create(ByteSpan bytes) {
    return Adopt(new Data(bytes));
}

std::string String::CopyDebugDescription() const {
    return '"' + mText + '"';
}

std::string Data::CopyDebugDescription() const {
    std::string text = "<";
    for (const std::byte byte : mBytes) {
        // Two digits and the terminating zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(byte));
        text += digits;
    }
    return text + ">";
}

bool Data::Equals(const Object& other) const {
    const auto* data = dynamic_cast<const Data*>(&other);
    return data && mBytes == data->mBytes;
}

std::optional<bool> Value::AsBoolean() const {
    if (const bool* flag = std::get_if<bool>(&mValue)) return *flag;
    return std::nullopt;
}

std::optional<SInt64> Value::AsInteger() const {
    if (const SInt64* integer = std::get_if<SInt64>(&mValue)) return *integer;
    const double* number = std::get_if<double>(&mValue);
    // 2^63 itself does not fit and is refused, while -2^63 does; NaN fails both comparisons. 2.9
    // gives 2 and -2.9 gives -2.
    if (number && *number >= -0x1p63 && *number < 0x1p63) return static_cast<SInt64>(*number);
    return std::nullopt;
}

std::optional<double> Value::AsDouble() const {
    if (const double* number = std::get_if<double>(&mValue)) return *number;
    if (const SInt64* integer = std::get_if<SInt64>(&mValue)) return static_cast<double>(*integer);
    return std::nullopt;
}

std::optional<std::string> Value::AsString() const {
    if (const String* string = As<String>()) return string->GetText();
    return std::nullopt;
}

bool Value::operator==(const Value& other) const {
    if (mValue.index() != other.mValue.index()) {
        // Of two different kinds, just an integer and a double can match: 1 equals 1.0, but true
        // does not equal 1. The integers are compared as well because a large one is rounded on
        // its way to double: 2^53 + 1 and the double 2^53 agree as doubles and differ as integers.
        return AsDouble() && AsDouble() == other.AsDouble() && AsInteger() == other.AsInteger();
    }
    if (const Object* object = As<Object>()) return Equal(object, other.As<Object>());
    return mValue == other.mValue;
}

std::string Value::CopyDebugDescription() const {
    if (IsNull()) return "null";
    if (const bool* flag = std::get_if<bool>(&mValue)) return *flag ? "true" : "false";
    if (const SInt64* integer = std::get_if<SInt64>(&mValue)) return std::to_string(*integer);
    if (const double* number = std::get_if<double>(&mValue)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", *number);
        return text;
    }
    return As<Object>()->CopyDebugDescription();
}

Ref<Array> Array::Create(std::vector<Value> values) {
    Ref<Array> array = Adopt(new Array);
    array->mValues = std::move(values);
    return array;
}

// The list is new but its objects are shared: a nested array changed through one copy changes in
// the other.
Ref<Array> Array::Copy() const {
    return Create(mValues);
}

const Value& Array::Get(std::size_t index) const {
    return index < mValues.size() ? mValues[index] : kNullValue;
}

void Array::Append(Value value) {
    mValues.push_back(std::move(value));
}

bool Array::Equals(const Object& other) const {
    const auto* array = dynamic_cast<const Array*>(&other);
    return array && mValues == array->mValues;
}

std::string Array::CopyDebugDescription() const {
    std::string text = "(";
    for (const Value& value : mValues) text += (text.size() > 1 ? ", " : "") + value.CopyDebugDescription();
    return text + ")";
}

Ref<Dictionary> Dictionary::Create(std::initializer_list<Entry> entries) {
    Ref<Dictionary> dictionary = Adopt(new Dictionary);
    // Going through Set, the later of two entries with one key wins, at the earlier one's place,
    // and a null value leaves no entry.
    for (const Entry& entry : entries) dictionary->Set(entry.key, entry.value);
    return dictionary;
}

Ref<Dictionary> Dictionary::Copy() const {
    Ref<Dictionary> copy = Create();
    copy->mEntries = mEntries;
    return copy;
}

const Value& Dictionary::Get(Key key) const {
    const auto entry = std::ranges::find(mEntries, key, &Entry::key);
    return entry != mEntries.end() ? entry->value : kNullValue;
}

void Dictionary::Set(Key key, Value value) {
    const auto entry = std::ranges::find(mEntries, key, &Entry::key);
    if (entry == mEntries.end()) {
        // Null is not stored, which lets Contains read a null answer as an absent key.
        if (!value.IsNull()) mEntries.push_back({key, std::move(value)});
    } else if (value.IsNull()) {
        mEntries.erase(entry);
    } else {
        // Replaced in place, the key keeps its position; removed and set again, it would move to
        // the end.
        entry->value = std::move(value);
    }
}

bool Dictionary::Equals(const Object& other) const {
    const auto* dictionary = dynamic_cast<const Dictionary*>(&other);
    // Keys are unique and stored values are not null, so with equal counts a match for each entry
    // here leaves nothing over in the other.
    return dictionary && GetCount() == dictionary->GetCount() &&
           std::ranges::all_of(mEntries, [&](const Entry& entry) { return entry.value == dictionary->Get(entry.key); });
}

std::string Dictionary::CopyDebugDescription() const {
    std::string text = "{";
    for (const Entry& entry : mEntries) {
        text += (text.size() > 1 ? "; " : "") + entry.key.GetName() + " = " + entry.value.CopyDebugDescription();
    }
    return text + "}";
}

}  // namespace Cairn
