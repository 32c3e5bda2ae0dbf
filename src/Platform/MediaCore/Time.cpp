/*
 * Does the arithmetic, comparison and conversion of rational times. The operators first sort their
 * operands with KindOf: numbers are worked out in 128-bit integers, or in long double where a
 * floating-point factor comes in, and the other kinds follow fixed rules. Results return to 64
 * bits through Narrow or Round, which turn a value that does not fit into an infinity of its sign
 * instead of letting it wrap.
 */
#include "Platform/MediaCore/Time.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Cairn {
namespace {

using Wide = __int128;

constexpr OrbTime kIndefiniteTime{.flags = OrbTime::kValid | OrbTime::kIndefinite};

const Key kValueKey{"value"};
const Key kTimescaleKey{"timescale"};
const Key kFlagsKey{"flags"};

// In the order in which times compare.
enum class Kind { NegativeInfinity, Number, Indefinite, PositiveInfinity, Invalid };

// Numeric flags over a zero or negative timescale count as invalid, so code that has seen
// Kind::Number may divide by the timescale. Infinities are told by their flags alone.
Kind KindOf(const OrbTime& time) {
    if (time.IsNumeric()) return time.timescale > 0 ? Kind::Number : Kind::Invalid;
    if (!time.IsValid()) return Kind::Invalid;
    if (time.flags & OrbTime::kPositiveInfinity) return Kind::PositiveInfinity;
    return time.flags & OrbTime::kNegativeInfinity ? Kind::NegativeInfinity : Kind::Indefinite;
}

OrbTime Infinity(bool negative) {
    return negative ? kOrbTimeNegativeInfinity : kOrbTimePositiveInfinity;
}

OrbTime Narrow(Wide value, SInt32 timescale) {
    const auto narrow = static_cast<SInt64>(value);
    return narrow == value ? OrbTime::Make(narrow, timescale) : Infinity(value < 0);
}

// NaN has to go first, or it would fail the range test and come out as positive infinity. The
// bound is strict because 2^63 is one past the largest SInt64.
OrbTime Round(long double value, SInt32 timescale) {
    if (std::isnan(value) || timescale <= 0) return kOrbTimeInvalid;
    value = std::round(value);
    return std::abs(value) < 0x1p63L ? OrbTime::Make(static_cast<SInt64>(value), timescale) : Infinity(value < 0);
}

// The divisor is positive.
Wide Divide(Wide dividend, Wide divisor, Rounding rounding) {
    // Integer division truncates toward zero, so a bias away from zero sets the rounding. Half
    // away from zero, 7 / 2 has the bias 1 and becomes 8 / 2 = 4, and -7 / 2 becomes -4. Away from
    // zero, 7 / 3 becomes 9 / 3 = 3.
    const Wide bias = rounding == Rounding::TowardZero     ? 0
                      : rounding == Rounding::AwayFromZero ? divisor - 1
                                                           : divisor / 2;
    return (dividend < 0 ? dividend - bias : dividend + bias) / divisor;
}

Wide GreatestCommonDivisor(Wide a, Wide b) {
    if (a < 0) a = -a;
    while (b != 0) a = std::exchange(b, a % b);
    return a;
}

// A value that does not fit at its timescale may still fit, exactly, at a coarser one.
OrbTime NarrowOrReduce(Wide value, SInt32 timescale) {
    // At a positive timescale Narrow gives a number or an infinity, so a result that is not
    // numeric means overflow. 2^63 at timescale 2 does not fit, but the common divisor 2 makes it
    // 2^62 at timescale 1.
    if (const OrbTime exact = Narrow(value, timescale); exact.IsNumeric()) return exact;
    const Wide divisor = GreatestCommonDivisor(value, timescale);
    return Narrow(value / divisor, static_cast<SInt32>(timescale / divisor));
}

OrbTime AddNumbers(const OrbTime& a, const OrbTime& b) {
    if (a.timescale == b.timescale) return NarrowOrReduce(Wide{a.value} + b.value, a.timescale);

    // The common multiple of two 31-bit timescales stays below 2^62. 1/90000 + 1/44100 meet at
    // 4410000, as 49 + 100 = 149.
    const SInt64 common = std::lcm(SInt64{a.timescale}, SInt64{b.timescale});
    const Wide sum = Wide{a.value} * (common / a.timescale) + Wide{b.value} * (common / b.timescale);
    if (common <= std::numeric_limits<SInt32>::max()) return NarrowOrReduce(sum, static_cast<SInt32>(common));
    // The finer of nanoseconds and the operands' own timescales, so that neither loses precision it had.
    const SInt32 timescale = std::max({kHostTimescale, a.timescale, b.timescale});
    // Whole seconds convert exactly, so only the fraction is rounded. Remainder and quotient both
    // take the sign of the sum, which keeps negative sums rounding away from zero too.
    const Wide fraction = Divide(sum % common * timescale, common, Rounding::HalfAwayFromZero);
    return Narrow(sum / common * timescale + fraction, timescale);
}

OrbTime MultiplyNonNumber(const OrbTime& time, double factor) {
    const Kind kind = KindOf(time);
    if (kind == Kind::Indefinite) return time;
    if (kind == Kind::Invalid || factor == 0 || std::isnan(factor)) return kOrbTimeInvalid;
    return Infinity((kind == Kind::NegativeInfinity) != (factor < 0));
}

}  // namespace

OrbTime OrbTime::MakeWithSeconds(double seconds, SInt32 timescale) {
    return Round(static_cast<long double>(seconds) * timescale, timescale);
}

OrbTime OrbTime::MakeFromDictionary(const Dictionary* dictionary) {
    if (!dictionary) return kOrbTimeInvalid;
    const std::optional<SInt64> value = dictionary->Get(kValueKey).AsInteger();
    const std::optional<SInt64> timescale = dictionary->Get(kTimescaleKey).AsInteger();
    const std::optional<SInt64> flags = dictionary->Get(kFlagsKey).AsInteger();
    if (!value || !timescale || !flags || !std::in_range<SInt32>(*timescale)) return kOrbTimeInvalid;

    const OrbTime time{*value, static_cast<SInt32>(*timescale), {}, static_cast<UInt32>(*flags)};
    // An infinity passes with a timescale of 0, as CopyAsDictionary writes it for the constants.
    return KindOf(time) == Kind::Invalid ? kOrbTimeInvalid : time;
}

Ref<Dictionary> OrbTime::CopyAsDictionary() const {
    return Dictionary::Create({{kValueKey, value}, {kTimescaleKey, timescale}, {kFlagsKey, flags}});
}

double OrbTime::GetSeconds() const {
    switch (KindOf(*this)) {
    case Kind::Number: return static_cast<double>(value) / timescale;
    case Kind::PositiveInfinity: return std::numeric_limits<double>::infinity();
    case Kind::NegativeInfinity: return -std::numeric_limits<double>::infinity();
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

OrbTime OrbTime::ConvertScale(SInt32 newTimescale, Rounding rounding) const {
    if (KindOf(*this) != Kind::Number || newTimescale == timescale) return *this;
    if (newTimescale <= 0) return kOrbTimeInvalid;
    return Narrow(Divide(Wide{value} * newTimescale, timescale, rounding), newTimescale);
}

OrbTime OrbTime::MultiplyByFloat64(double factor) const {
    if (KindOf(*this) != Kind::Number) return MultiplyNonNumber(*this, factor);
    if (factor == 1) return *this;

    // A product that is not whole needs a finer timescale. Half of 1/600 has the product 0.5 and
    // the multiple 10^9 / 600 = 1666666, which gives 833333 at 999999600, exactly 1/1200. If the
    // finer value passes 64 bits, the product is rounded at the original timescale instead.
    const long double product = static_cast<long double>(value) * factor;
    const SInt32 multiple = product == std::trunc(product) ? 1 : std::max(kHostTimescale / timescale, 1);
    const OrbTime fine = Round(product * multiple, timescale * multiple);
    return fine.IsNumeric() ? fine : Round(product, timescale);
}

OrbTime operator+(const OrbTime& a, const OrbTime& b) {
    const Kind first = KindOf(a);
    const Kind second = KindOf(b);
    if (first == Kind::Number && second == Kind::Number) return AddNumbers(a, b);

    const auto either = [&](Kind kind) { return first == kind || second == kind; };
    const bool positive = either(Kind::PositiveInfinity);
    const bool negative = either(Kind::NegativeInfinity);
    // Opposite infinities have no sum. One infinity outweighs a number or an indefinite time;
    // without any, an indefinite operand makes the sum indefinite.
    if (either(Kind::Invalid) || (positive && negative)) return kOrbTimeInvalid;
    return positive || negative ? Infinity(negative) : kIndefiniteTime;
}

OrbTime operator-(const OrbTime& a, const OrbTime& b) {
    return a + -b;
}

OrbTime operator-(const OrbTime& time) {
    return time * -1;
}

OrbTime operator*(const OrbTime& time, SInt64 factor) {
    if (KindOf(time) != Kind::Number) return MultiplyNonNumber(time, static_cast<double>(factor));
    return Narrow(Wide{time.value} * factor, time.timescale);
}

std::weak_ordering operator<=>(const OrbTime& a, const OrbTime& b) {
    // Kinds compare in the order of their enumerators, so infinities of one sign are equal.
    // Numbers are cross-multiplied, which keeps their order because timescales are positive: 1/2
    // and 300/600 give 600 on both sides.
    if (KindOf(a) != Kind::Number || KindOf(b) != Kind::Number) return KindOf(a) <=> KindOf(b);
    return Wide{a.value} * b.timescale <=> Wide{b.value} * a.timescale;
}

}  // namespace Cairn
