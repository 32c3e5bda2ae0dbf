/*
 * Pins the words shown for a status and the status given for a failed system call. Both tests walk
 * a table, and the numbers on the errno side are written out so that they do not depend on the
 * constants they check.
 */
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
        // A status may be a negative number or a four-character code. The last two cases, one of
        // each kind, are unknown and share one text, and the exception must use the same words as
        // DescribeStatus.
        EXPECT_EQ(DescribeStatus(c.status), c.words) << c.status;
        EXPECT_STREQ(StatusError(c.status).what(), c.words) << c.status;
    }
}

TEST(Status, FailedSystemCallsGiveTheFileManagersStatuses) {
    // The File Manager's published numbers, so that a wrong constant fails too. A name that leads nowhere is still a
    // failure, never 0.
    const struct {
        int error;
        Status status;
    } cases[] = {
        {EPERM, -5000},   {EACCES, -5000}, {ENOENT, -43}, {EXDEV, -1303},      {ENOSPC, -34},  {EROFS, -61},
        {ENOTEMPTY, -47}, {EDQUOT, -1425}, {EIO, -36},    {EOPNOTSUPP, -1426}, {ENOTDIR, -43}, {EISDIR, -37},
    };
    // Different errors may share a status: EPERM and EACCES both give -5000, ENOENT and ENOTDIR
    // both give -43. The errno cannot be recovered from the status.
    for (const auto& c : cases) EXPECT_EQ(StatusFromErrno(c.error), c.status) << c.error;
}

}  // namespace
}  // namespace Cairn
