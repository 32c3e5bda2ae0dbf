/*
 * Writes records through DebugFiles and reads the resulting files back. Each Write appends one
 * byte for the kind to the order file, the raw bytes to the media file and a four-byte big-endian
 * length to the lengths file, so the nth entries of order and lengths together describe the nth
 * run of media bytes. Recording lasts from an Open that gets the order file until Close.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/DebugFiles.h"
#include "Support/Files.h"

namespace KEL::Unit::Output::Video {
namespace {

using Cairn::Testing::Bytes;
using Cairn::Testing::MakeBytes;
using Cairn::Testing::ReadFile;
using Cairn::Testing::TempDir;

TEST(DebugFiles, RecordTheKindsTheBytesAndTheLengthsInOrder) {
    TempDir folder;
    const std::string order = folder / "order", media = folder / "media", lengths = folder / "lengths";
    {
        DebugFiles files;
        EXPECT_FALSE(files.IsRecording());
        files.Open({order.c_str(), media.c_str(), lengths.c_str()});
        ASSERT_TRUE(files.IsRecording());
        files.Write(kDebugKind_Scheduled, MakeBytes({0xAA, 0xBB, 0xCC}));
        files.Write(kDebugKind_ClearOnCurrentSession, MakeBytes({'c', 'l', 'r', '!'}));
        files.Close();
        EXPECT_FALSE(files.IsRecording());
    }
    // The second record is found by adding up lengths: it starts at media offset 3, is 4 bytes
    // long and has kind 5.
    EXPECT_EQ(ReadFile(order), MakeBytes({4, 5}));
    EXPECT_EQ(ReadFile(media), MakeBytes({0xAA, 0xBB, 0xCC, 'c', 'l', 'r', '!'}));
    EXPECT_EQ(ReadFile(lengths), MakeBytes({0, 0, 0, 3, 0, 0, 0, 4}));
}

// A file that cannot be opened is left out; the others record. Without the order file nothing does.
TEST(DebugFiles, RecordWithoutAFileThatCannotBeOpened) {
    TempDir folder;
    const std::string order = folder / "order", media = folder / "media", lengths = folder / "lengths";
    // The parent folder is never created, which is what makes the open fail.
    const std::string nowhere = folder / "missing" / "file";
    DebugFiles files;
    files.Open({order.c_str(), nowhere.c_str(), lengths.c_str()});
    ASSERT_TRUE(files.IsRecording());
    files.Write(kDebugKind_Uncoordinated, MakeBytes({1, 2}));
    files.Close();
    EXPECT_EQ(ReadFile(order), MakeBytes({1}));
    EXPECT_EQ(ReadFile(lengths), MakeBytes({0, 0, 0, 2}));

    DebugFiles withoutOrder;
    withoutOrder.Open({nowhere.c_str(), media.c_str(), lengths.c_str()});
    EXPECT_FALSE(withoutOrder.IsRecording());
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
