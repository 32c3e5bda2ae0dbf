/*
 * Checks the property-list style values: equality, shared keys, records and the one-line
 * description. Equal settles null and identical objects by itself and asks the object's own Equals
 * otherwise, which containers carry down to their contents. The tests build equal contents from
 * separate objects, so that a comparison has to look inside.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Value.h"

namespace Cairn {
namespace {

// Counts the deep comparisons that reach it.
class Counted final : public Object {
public:
    // The count changes inside a const method, which is why it is mutable. Any other Counted is
    // equal, whatever its count.
    bool Equals(const Object& other) const override {
        ++comparisons;
        return dynamic_cast<const Counted*>(&other) != nullptr;
    }
    mutable int comparisons = 0;
};

TEST(Equal, AcceptsNullAndIsInstantForOneAndTheSameObject) {
    const Ref<Counted> a = MakeRef<Counted>();
    const Ref<Counted> b = MakeRef<Counted>();
    EXPECT_TRUE(Equal(nullptr, nullptr));
    EXPECT_FALSE(Equal(a.Get(), nullptr));
    EXPECT_FALSE(Equal(nullptr, a.Get()));
    EXPECT_TRUE(Equal(a.Get(), a.Get()));
    // Null and identity were settled without a call to Equals. Only the next comparison, of two
    // distinct objects, gets there, and it asks the left one.
    EXPECT_EQ(a->comparisons, 0);
    EXPECT_TRUE(Equal(a.Get(), b.Get()));
    EXPECT_EQ(a->comparisons, 1);
}

TEST(Values, CompareDeeplyAndNumbersByWorth) {
    const Key count{"count"};
    const Key inner{"inner"};
    // Each call builds a new dictionary, array and data, so two results share no container and
    // cannot be equal by identity.
    const auto make = [&](double number) {
        return Dictionary::Create(
            {{count, 3}, {inner, Array::Create({Value("text"), Value(number), Value(Data::Create(ByteSpan{}))})}});
    };
    EXPECT_TRUE(Equal(make(1.5).Get(), make(1.5).Get()));
    EXPECT_FALSE(Equal(make(1.5).Get(), make(2.5).Get()));

    EXPECT_EQ(Value(2), Value(2.0));
    EXPECT_NE(Value(2), Value(2.5));
    // Integers and floating-point numbers are compared by worth, but a boolean is a kind of its
    // own and does not equal 1.
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value("2"), Value(2));
    // A null string reference makes a null value, not an empty string.
    EXPECT_EQ(Value(), Value(Ref<String>()));
}

TEST(Dictionaries, EqualWhateverTheOrderAndANullValueRemovesAKey) {
    const Key a{"a"};
    const Key b{"b"};
    const Ref<Dictionary> first = Dictionary::Create({{a, 1}, {b, 2}});
    const Ref<Dictionary> second = Dictionary::Create({{b, 2}, {a, 1}});
    EXPECT_TRUE(Equal(first.Get(), second.Get()));

    second->Set(a, {});
    EXPECT_FALSE(second->Contains(a));
    EXPECT_EQ(second->GetCount(), 1u);
    EXPECT_FALSE(Equal(first.Get(), second.Get()));
}

TEST(Keys, WithOneNameAreOneKey) {
    // Joined at run time so that the name does not share storage with the literal below. The equal
    // addresses then show that both keys use one stored name.
    const std::string name = "Some" + std::string("Name");
    EXPECT_EQ(Key(name), Key("SomeName"));
    EXPECT_EQ(&Key(name).GetName(), &Key("SomeName").GetName());
    EXPECT_NE(Key("SomeName"), Key("someName"));
}

TEST(Records, ReadBackOnlyAtTheirOwnSize) {
    struct Pair {
        UInt32 first;
        UInt32 second;
    };
    // The record is two 32-bit numbers, 8 bytes long, so asking for a 4-byte UInt32 must give
    // nothing instead of its first half. A plain number is not a record, even where the size would
    // suit.
    const Value value = Value::FromRecord(Pair{7, 9});
    ASSERT_TRUE(value.AsRecord<Pair>());
    EXPECT_EQ(value.AsRecord<Pair>()->second, 9u);
    EXPECT_FALSE(value.AsRecord<UInt32>());
    EXPECT_FALSE(Value(5).AsRecord<UInt32>());
}

TEST(Values, DescribeThemselvesOnOneLineAllTheWayDown) {
    const std::byte bytes[] = {std::byte{0x0a}, std::byte{0xff}};
    const Ref<Dictionary> inner = Dictionary::Create({{Key("on"), true}, {Key("gain"), 0.5}});
    const Ref<Dictionary> outer = Dictionary::Create(
        {{Key("count"), -3}, {Key("list"), Array::Create({Value("a b"), Value(Data::Create(bytes)), Value(inner)})}});
    // Entries come in the order they were added, "on" before "gain", and not sorted. Strings are
    // quoted and data is shown as lowercase hex in angle brackets.
    EXPECT_EQ(outer->CopyDebugDescription(), R"({count = -3; list = ("a b", <0aff>, {on = true; gain = 0.5})})");
    EXPECT_EQ(Dictionary::Create()->CopyDebugDescription(), "{}");
    EXPECT_EQ(Value().CopyDebugDescription(), "null");
}

}  // namespace
}  // namespace Cairn
