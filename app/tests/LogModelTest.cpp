#include "LogModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QSize>

#include <stdexcept>
#include <string>

TEST(LogModel, KeepsEveryLineExactlyAcrossChunks) {
    LogModel log;
    const std::string longLine(3u << 20, 'x');  // larger than a chunk
    const std::string lines[] = {"1 0 0 0 590925.865 2243911.563 0", "", "Объект 7 Дороги", longLine,
                                 "after the long one"};
    QSignalSpy inserted(&log, &QAbstractItemModel::rowsInserted);
    for (const std::string& line : lines) log.Append(line);
    for (int i = 0; i < 20000; ++i)  // fills several chunks
        log.Append("vertex " + std::to_string(i));

    ASSERT_EQ(log.rowCount(), 20005);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(log.Line(i), lines[i]) << i;
    for (int i : {0, 1, 9999, 19999}) EXPECT_EQ(log.Line(5 + i), "vertex " + std::to_string(i));
    EXPECT_EQ(log.data(log.index(2), Qt::DisplayRole).toString(), "Объект 7 Дороги");
    EXPECT_EQ(log.data(log.index(0), Qt::SizeHintRole).toSize().height(), 13);
    ASSERT_EQ(inserted.count(), 20005);
    EXPECT_EQ(inserted.last().at(1).toInt(), 20004);
    EXPECT_EQ(inserted.last().at(2).toInt(), 20004);
}

TEST(LogModel, RefusesALineBeyondItsLimitAndStaysUnchanged) {
    LogModel log(2);
    log.Append("a");
    log.Append("b");
    try {
        log.Append("c");
        FAIL() << "the third line was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to insert a line");
    }
    EXPECT_EQ(log.rowCount(), 2);
    EXPECT_EQ(log.Line(1), "b");
}
