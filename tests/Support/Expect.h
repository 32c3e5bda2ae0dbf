#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "Platform/Core/Status.h"
#include "Platform/MediaCore/Time.h"

// Expects the statement to throw that status, or with kNoErr to succeed.
#define EXPECT_STATUS(expected, ...) \
    EXPECT_EQ(::Cairn::CatchStatus([&] { __VA_ARGS__; }), ::Cairn::Status{expected}) << #__VA_ARGS__

namespace Cairn {

void PrintTo(const OrbTime& time, std::ostream* stream);

namespace Testing {

// Like EXPECT_EQ for long runs of bytes: reports the sizes and the first difference. Use with EXPECT_TRUE.
testing::AssertionResult SameBytes(ByteSpan actual, ByteSpan expected);

}  // namespace Testing
}  // namespace Cairn
