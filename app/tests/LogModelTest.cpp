#include "app/LogModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QSize>

#include <stdexcept>
#include <string>

TEST(LogModel, AnnouncesEachLineAsOneRowAtTheEnd) {
    LogModel log;
    QSignalSpy inserted(&log, &QAbstractItemModel::rowsInserted);
    log.Append("1 0 0 0 590925.865 2243911.563 0");
    log.Append("Объект 7 Дороги");
    for (int i = 0; i < 20000; ++i) log.Append("vertex " + std::to_string(i));

    ASSERT_EQ(log.rowCount(), 20002);
    EXPECT_EQ(log.Line(20001), "vertex 19999");
    EXPECT_EQ(log.data(log.index(1), Qt::DisplayRole).toString(), "Объект 7 Дороги");
    EXPECT_EQ(log.data(log.index(0), Qt::SizeHintRole).toSize().height(), 13);
    ASSERT_EQ(inserted.count(), 20002);
    EXPECT_EQ(inserted.last().at(1).toInt(), 20001);
    EXPECT_EQ(inserted.last().at(2).toInt(), 20001);
}

TEST(LogModel, RefusesALineBeyondItsLimitWithoutAnnouncingIt) {
    LogModel log(2);
    log.Append("a");
    log.Append("b");
    QSignalSpy inserted(&log, &QAbstractItemModel::rowsInserted);
    EXPECT_THROW(log.Append("c"), std::runtime_error);
    EXPECT_EQ(log.rowCount(), 2);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(log.Line(1), "b");
}
