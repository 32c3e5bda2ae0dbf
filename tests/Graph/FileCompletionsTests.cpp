/*
 * Checks an object that collects finished files, reported from another thread through a plain
 * callback record of a proc and its refCon. A writer thread hands over parallel arrays of paths
 * and statuses while the test's thread waits for a number of files. The tests fix the order of the
 * hand-over: the observer hears of the files first, then the wait ends, and from then on the
 * object may be destroyed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Graph/FileCompletions.h"
#include "Graph/Graph.h"

namespace Cairn {
namespace {

TEST(FileCompletions, CollectsTheFilesThatAnotherThreadReportsAndWakesTheOneThatWaits) {
    Graph graph;
    std::vector<std::string> observed;
    auto& files = graph.Make<FileCompletions>([&](const FileCompletions::File& file) {
        observed.push_back(file.path.string() + " " + std::to_string(file.status));
    });
    const auto record = files.GetOption().AsRecord<FileCompletionCallback>();
    ASSERT_TRUE(record);
    // With a timeout of 0 the wait only looks: no file has been reported yet, so it answers false.
    EXPECT_FALSE(files.WaitForFiles(1, 0));

    std::thread writer([&] {
        const Ref<Array> paths = Array::Create({Value("clip.mov"), Value("my clip 2.mov")});
        const Ref<Array> statuses = Array::Create({Value(0), Value(-34)});
        record->proc(record->refCon, paths.Get(), statuses.Get());
    });
    EXPECT_TRUE(files.WaitForFiles(2, 3600 * kNanosecondsPerSecond));
    // Read before the join, so it is the end of the wait that orders this after the observer's
    // calls.
    EXPECT_EQ(observed, (std::vector<std::string>{"clip.mov 0", "my clip 2.mov -34"})) << "told before the wait ends";
    writer.join();

    const auto finished = files.GetFiles();
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1].path, "my clip 2.mov");
    EXPECT_EQ(finished[1].status, kFileErr_DiskFull);
}

// A host lets go of it as soon as it has heard of the last file, while the thread that told it may still be in the
// call.
TEST(FileCompletions, MayGoAsSoonAsTheLastFileIsHeardOf) {
    Graph graph;
    for (int round = 0; round < 100; ++round) {
        auto files = std::make_unique<FileCompletions>(graph);
        const FileCompletionCallback callback = files->GetCallback();
        // The callback is captured by value, because files may be gone while this thread still
        // runs.
        std::thread writer([callback] {
            const Ref<Array> paths = Array::Create({Value("clip.mov"), Value("clip.wav")});
            const Ref<Array> statuses = Array::Create({Value(0), Value(0)});
            callback.proc(callback.refCon, paths.Get(), statuses.Get());
        });
        EXPECT_TRUE(files->WaitForFiles(2, 3600 * kNanosecondsPerSecond));
        files.reset();
        writer.join();
    }
}

}  // namespace
}  // namespace Cairn
