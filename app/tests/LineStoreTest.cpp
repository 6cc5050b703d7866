#include "app/LineStore.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(LineStore, KeepsEveryLineExactlyAcrossChunks) {
    LineStore store;
    const std::string longLine(3u << 20, 'x');  // larger than a chunk
    const std::string lines[] = {"1 0 0 0 590925.865 2243911.563 0", "", "Объект 7 Дороги", longLine,
                                 "after the long one"};
    for (const std::string& line : lines) store.Append(line);
    for (int i = 0; i < 200000; ++i)  // fills several chunks
        store.Append("vertex " + std::to_string(i));

    ASSERT_EQ(store.Count(), 200005u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(store.Line(i), lines[i]) << i;
    for (int i : {0, 1, 99999, 199999}) EXPECT_EQ(store.Line(5 + i), "vertex " + std::to_string(i));
    EXPECT_GE(store.BytesReserved(), longLine.size());
}

TEST(LineStore, RefusesALineBeyondItsLimitAndStaysUnchanged) {
    LineStore store(2);
    store.Append("a");
    store.Append("b");
    try {
        store.Append("c");
        FAIL() << "the third line was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to insert a line");
    }
    EXPECT_EQ(store.Count(), 2u);
    EXPECT_EQ(store.Line(1), "b");
}
