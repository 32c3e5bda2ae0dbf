#include "Bundle/Units/Helpers/FileWriters/VideoTrackEnd.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

using KEL::Unit::Helpers::VideoTrackEnd;

// 30000/1001 frames a second at a 30000 scale: the frame before the newest is shown from `before` for one frame, the
// newest from `pts` until `shownEnd`, decoded at `dts`.
TEST(VideoTrackEnd, TheNewestFrameLastsUntilTheLatestShownEnd) {
    const struct {
        const char* what;
        SInt64 before, pts, shownEnd, dts, firstOffset, reach;
    } cases[] = {
        {"an ordinary last frame", 2002, 3003, 4004, 3003, 0, 1001},
        {"a last frame that stands for two dropped ones", 2002, 3003, 6006, 3003, 0, 3003},
        {"decode times a frame behind the display times", 2002, 3003, 4004, 4004, -1001, 1001},
        // A last B frame, shown one frame before it is decoded while the first frame was shown two after: nothing
        // before it is shown until the end, so it is.
        {"a last B frame that no earlier frame outlasts", 5005, 6006, 7007, 7007, 2002, 1001},
        // An earlier frame ends a tick before the end, as alternating durations do: the display already reaches it.
        {"an earlier frame shown until a tick before the end", 6005, 6006, 7007, 7007, 2002, -2002},
    };
    for (const auto& c : cases) {
        VideoTrackEnd end;
        end.ShownBefore(c.before, 1001);
        end.Add(c.pts, c.shownEnd);
        EXPECT_EQ(end.Reach(c.pts, c.dts, c.firstOffset, 1001), c.reach) << c.what;
    }
}

TEST(VideoTrackEnd, TheShownSpanRunsFromTheEarliestStartToTheLatestEnd) {
    VideoTrackEnd end;
    EXPECT_EQ(end.ShownSpan(), 0);
    end.Add(2002, 3003);
    end.Add(1001, 2002);  // shown before the first one added
    end.Add(4004, 8008);  // stands for dropped frames
    EXPECT_EQ(end.ShownSpan(), 8008 - 1001);
}

}  // namespace
}  // namespace Cairn::Testing
