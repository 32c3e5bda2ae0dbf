#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/Core/Status.h"

namespace Cairn {
namespace {

TEST(Status, EachIsToldInItsOwnWordsAndAnUnknownOneAsUnexpected) {
    const struct {
        Status status;
        const char* words;
    } cases[] = {
        {kNoErr, "success"},
        {kFileErr_DiskFull, "the disk is full"},
        {kFileErr_AccessDenied, "access is denied"},
        {kFileErr_DifferentVolume, "the file is on another volume"},
        {Status("fmt?"_4cc), "the audio format is not supported there"},
        {Status("!dat"_4cc), "the sound device does not take that format"},
        {Status("abcd"_4cc), "an unexpected error occurred"},
        {-12345, "an unexpected error occurred"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeStatus(c.status), c.words) << c.status;
        EXPECT_STREQ(StatusError(c.status).what(), c.words) << c.status;
    }
}

TEST(Status, FailedSystemCallsGiveTheFileManagersStatuses) {
    const struct {
        int error;
        Status status;
    } cases[] = {
        {EPERM, kFileErr_AccessDenied},      {EACCES, kFileErr_AccessDenied},
        {ENOENT, kFileErr_NotFound},         {EXDEV, kFileErr_DifferentVolume},
        {ENOSPC, kFileErr_DiskFull},         {EROFS, kFileErr_ReadOnlyVolume},
        {ENOTEMPTY, kFileErr_Busy},          {EDQUOT, kFileErr_QuotaExceeded},
        {EOPNOTSUPP, kFileErr_NotSupported}, {EIO, kFileErr_IO},
        {ENOTDIR, kFileErr_NotFound},        {EISDIR, kFileErr_BadName},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusFromErrno(c.error), c.status) << c.error;
}

}  // namespace
}  // namespace Cairn
