// The tool's commands in process against PostGIS tables in a private
// cluster, opened with QGIS's "postgres" provider; the tables then read back
// with GDAL: every converted vertex the conversion of the original bit for
// bit, every other column and row as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QTimer>
#include <qgsdatasourceuri.h>
#include <qgsfeaturerequest.h>
#include <qgsvectorlayer.h>

#include "gis/Crs.h"
#include "hostmodel/model/Model.h"
#include "qgishost/model/QgisModel.h"
#include "testing/qgis/PostgisFixture.h"
#include "testing/Bits.h"
#include "testing/FakeWindow.h"
#include "testing/HostErrorOf.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

using hosterror::HostErrorOf;
using tavrel::HostError;
using testbits::SameBits;

using Row = gisfixture::FeatureRead;  // rest: the key and every other column, as text
using Rows = std::map<GIntBig, Row>;

Rows ReadTable(const std::string& gdal, const char* name) { return gisfixture::ReadLayerByFid(gdal, name).features; }

class QgisPostgisTest : public ::testing::Test {
protected:
    void SetUp() override {
        transfer::ReleaseHostReferences();
        for (const auto& t : postgisfixture::Tables()) before[t.name] = ReadTable(cluster.Gdal(), t.name);
        window.meridian = "60";
        window.zone = "2";
    }
    void TearDown() override { transfer::ReleaseHostReferences(); }

    // Each row converted where converted(table, key) says so, else as it was.
    void ExpectRows(const std::function<bool(const std::string&, GIntBig)>& converted) {
        for (const auto& t : postgisfixture::Tables()) {
            const Rows after = ReadTable(cluster.Gdal(), t.name);
            const Rows& was = before.at(t.name);
            ASSERT_EQ(after.size(), was.size()) << t.name;
            for (const auto& [key, row] : was) {
                const bool done = converted(t.name, key);
                const Row& now = after.at(key);
                const std::string where = std::string(t.name) + " row " + std::to_string(key);
                EXPECT_EQ(now.rest, row.rest) << where;
                ASSERT_EQ(now.points.size(), row.points.size()) << where;
                for (std::size_t i = 0; i < row.points.size(); ++i, ++vertices) {
                    const auto& p = row.points[i];
                    gisfixture::Point expected = p;
                    if (done) {
                        expected = gisfixture::Msk74InSourceFormOf(p, t.falseEasting);
                    }
                    EXPECT_TRUE(SameBits(now.points[i].x, expected.x) && SameBits(now.points[i].y, expected.y) &&
                                SameBits(now.points[i].z, expected.z))
                        << where << " vertex " << i << (done ? " converted" : " untouched");
                }
            }
        }
    }

    pgtest::PostgresCluster cluster;
    postgisfixture::Project data{cluster};
    std::map<std::string, Rows> before;
    qgishost::QgisModel model{data.project, nullptr};
    FakeWindow window;
    transfer::AttachFunction attach = [this] { return model.Application(); };
    int vertices = 0;
};

// "Перенос всех": every table converted in the database, a commit per row;
// the texts the log shows are the table's own columns, never its key.
TEST_F(QgisPostgisTest, TransferAllConvertsEveryTable) {
    transfer::Button4Click(window, attach);
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    EXPECT_EQ(model.PendingVertices(), 0u);
    ExpectRows([](const std::string&, GIntBig) { return true; });
    EXPECT_GT(vertices, 40);
    for (const auto& [name, layer] : data.layers) EXPECT_FALSE(layer->isEditable()) << name;
}

// A table the user has open for editing, with nothing unsaved, is committed
// through QGIS's edit buffer (the bigint-keyed one included) and stays open.
TEST_F(QgisPostgisTest, TheUsersEditSessionIsCommittedThroughAndStaysOpen) {
    for (const char* name : {"wells", "trails"}) ASSERT_TRUE(data.Layer(name).startEditing()) << name;
    transfer::Button4Click(window, attach);
    EXPECT_EQ(window.messages, std::vector<std::string>{"End"});
    ExpectRows([](const std::string&, GIntBig) { return true; });
    for (const char* name : {"wells", "trails"})
        EXPECT_TRUE(data.Layer(name).isEditable() && !data.Layer(name).isModified()) << name;
}

// Objects are keyed by the table's primary key, whatever its name, gaps
// kept: the selected row is converted and no other.
TEST_F(QgisPostgisTest, TheSelectedRowIsThatOfItsKey) {
    data.Layer("дороги").selectByIds({20});
    transfer::Button1Click(window, attach);
    EXPECT_TRUE(window.messages.empty() || window.messages.back() != "Выберите один объект.");
    ExpectRows([](const std::string& table, GIntBig key) { return table == "дороги" && key == 20; });
}

// QGIS numbers a bigint-keyed table's rows in the order it first reads
// them, which an UPDATE changes: the objects are named by the key, so an ID
// names the same row in any session.
TEST_F(QgisPostgisTest, ABigintKeyNamesTheObject) {
    cluster.Sql("UPDATE trails SET kind = kind WHERE fid = 3");  // moves the row behind the other
    const std::string layer = data.Layer("trails").id().toStdString();
    auto objects = model.Application()->ActiveDb()->MapObjects();
    std::vector<std::string> ids;
    for (auto query = objects->QueryByLayers(layer); !query->Eof(); query->MoveNext()) ids.push_back(query->ObjectID());
    EXPECT_EQ(ids, (std::vector<std::string>{layer + ".3", layer + ".4"}));
    EXPECT_EQ(objects->GetObject(layer + ".3")->Text1(), "Таганай");
    EXPECT_EQ(objects->GetObject(layer + ".4")->Text1(), "Кордон");

    QgsFeature row;
    data.Layer("trails").getFeatures(QgsFeatureRequest().setFilterExpression("\"fid\" = 4")).nextFeature(row);
    data.Layer("trails").selectByIds({row.id()});
    auto selection = model.Application()->Selection();
    ASSERT_EQ(selection->Count(), 1);
    EXPECT_EQ(selection->IDs(0), layer + ".4");
}

// Every vertex of the row that where selects, as GDAL reads it.
std::vector<gisfixture::Point> RowPoints(const std::string& gdal, const std::string& where) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(gdal.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    gisfixture::Check(bool(ds), "open " + gdal);
    OGRLayer* rows = ds->ExecuteSQL(("SELECT geom FROM " + where).c_str(), nullptr, nullptr);
    gisfixture::Check(rows, where);
    std::vector<gisfixture::Point> points;
    if (OGRFeatureUniquePtr row{rows->GetNextFeature()}; row && row->GetGeometryRef())
        gisfixture::Points(*row->GetGeometryRef(), points);
    ds->ReleaseResultSet(rows);
    return points;
}

// Tables keyed by a text (with a dot in it) and by two columns: their
// objects are named by the key, an UPDATE that moves the rows changes no
// ID, a selected row is converted and no other; marking such a table is
// refused (GDAL finds a table's rows by an integer key).
TEST_F(QgisPostgisTest, TextAndCompositeKeysNameTheObject) {
    cluster.Sql(
        "CREATE TABLE blocks AS SELECT 'К-' || fid || '.x' AS code, owner, geom FROM parcels;"
        "ALTER TABLE blocks ADD PRIMARY KEY (code);"
        "CREATE TABLE pairs AS SELECT fid % 2 AS a, 'w,' || fid AS b, depth, geom FROM wells;"
        "ALTER TABLE pairs ADD PRIMARY KEY (a, b)");
    auto add = [&](const char* table, const char* key) {
        QgsDataSourceUri uri(QString::fromStdString(cluster.Conninfo()));
        uri.setDataSource(QStringLiteral("public"), table, QStringLiteral("geom"), QString(), key);
        auto* layer = new QgsVectorLayer(uri.uri(false), table, QStringLiteral("postgres"));
        EXPECT_TRUE(layer->isValid()) << table;
        data.project.addMapLayer(layer);
        return layer;
    };
    QgsVectorLayer* blocks = add("blocks", "code");
    QgsVectorLayer* pairs = add("pairs", "\"a\",\"b\"");
    const std::string blocksId = blocks->id().toStdString(), pairsId = pairs->id().toStdString();
    auto ids = [&](const std::string& layer) {
        std::vector<std::string> out;
        auto objects = model.Application()->ActiveDb()->MapObjects();
        for (auto query = objects->QueryByLayers(layer); !query->Eof(); query->MoveNext())
            out.push_back(query->ObjectID());
        return out;
    };
    const std::vector<std::string> blockIds{blocksId + ".К-1.x", blocksId + ".К-2.x"};
    const std::vector<std::string> pairIds{pairsId + ".0,w%2C8", pairsId + ".1,w%2C7"};
    EXPECT_EQ(ids(blocksId), blockIds);
    EXPECT_EQ(ids(pairsId), pairIds);
    cluster.Sql("UPDATE blocks SET owner = owner WHERE code = 'К-1.x'; UPDATE pairs SET depth = depth WHERE a = 0");
    transfer::ReleaseHostReferences();
    qgishost::QgisModel again(data.project, nullptr);
    attach = [&again] { return again.Application(); };
    auto objects = again.Application()->ActiveDb()->MapObjects();
    EXPECT_EQ(objects->GetObject(blocksId + ".К-1.x")->Text1(), "К-1.x");  // a text key is a text field too
    EXPECT_EQ(objects->GetObject(blocksId + ".К-1.x")->Text2(), "Иванов");
    EXPECT_EQ(objects->GetObject(pairsId + ".0,w%2C8")->Number1(), 0);
    EXPECT_THROW(objects->GetObject(blocksId + ".К-3.x"), HostError);

    const auto before = RowPoints(cluster.Gdal(), "blocks WHERE code = 'К-1.x'");
    const auto other = RowPoints(cluster.Gdal(), "blocks WHERE code = 'К-2.x'");
    QgsFeature row;
    blocks->getFeatures(QgsFeatureRequest().setFilterExpression("\"code\" = 'К-1.x'")).nextFeature(row);
    blocks->selectByIds({row.id()});
    transfer::Button1Click(window, attach);
    const auto after = RowPoints(cluster.Gdal(), "blocks WHERE code = 'К-1.x'");
    ASSERT_EQ(after.size(), before.size());
    ASSERT_FALSE(before.empty());
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto moved = gisfixture::Msk74InSourceFormOf(before[i], 20'500'000.0);
        EXPECT_TRUE(SameBits(after[i].x, moved.x) && SameBits(after[i].y, moved.y)) << "vertex " << i;
    }
    const auto untouched = RowPoints(cluster.Gdal(), "blocks WHERE code = 'К-2.x'");
    ASSERT_EQ(untouched.size(), other.size());
    for (std::size_t i = 0; i < other.size(); ++i)
        EXPECT_TRUE(SameBits(untouched[i].x, other[i].x) && SameBits(untouched[i].y, other[i].y));
    const std::string said = HostErrorOf([&] { again.MarkLayer(blocks->id(), 2); });
    EXPECT_NE(said.find("needs a single integer key"), std::string::npos) << said;
    transfer::ReleaseHostReferences();
}

// The database itself refusing a row's update (a trigger) stops the run
// there: the rows before it converted, that row and the rest as they were.
TEST_F(QgisPostgisTest, TheDatabaseRefusingARowStopsTheRunThere) {
    cluster.Sql(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'отказ базы'; END$$;"
        "CREATE TRIGGER refuse BEFORE UPDATE ON wells FOR EACH ROW WHEN (OLD.fid = 8) EXECUTE FUNCTION refuse()");
    const std::string said = HostErrorOf([&] { transfer::Button4Click(window, attach); });
    EXPECT_NE(said.find("wells"), std::string::npos) << said;
    EXPECT_NE(said.find("отказ базы"), std::string::npos) << said;
    EXPECT_EQ(model.PendingVertices(), 0u);
    ExpectRows([](const std::string& table, GIntBig key) {
        return table == "дороги" || table == "parcels" || (table == "wells" && key == 7);
    });
}

// "Mark as MSK-74 zone N" after a run: every table's rows hold the plain
// MSK-74 numbers the tool wrote, bit for bit (the bigint-keyed table's
// included), its geometry column the zone's SRID, the rest of each row as
// it was; QGIS shows the layer in the zone's CRS.
TEST_F(QgisPostgisTest, MarkingPutsEveryTableIntoTheZone) {
    transfer::Button4Click(window, attach);
    ASSERT_EQ(window.messages, std::vector<std::string>{"End"});
    for (const auto& t : postgisfixture::Tables()) model.MarkLayer(data.Layer(t.name).id(), 2);
    const OGRSpatialReference zone2 = gis::Msk74Zone(2);
    GDALDatasetUniquePtr ds(GDALDataset::Open(cluster.Gdal().c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    for (const auto& t : postgisfixture::Tables()) {
        OGRLayer* table = ds->GetLayerByName(t.name);
        ASSERT_TRUE(table && table->GetSpatialRef()) << t.name;
        EXPECT_TRUE(table->GetSpatialRef()->IsSame(&zone2)) << t.name;
        const Rows after = ReadTable(cluster.Gdal(), t.name);
        const Rows& was = before.at(t.name);
        ASSERT_EQ(after.size(), was.size()) << t.name;
        for (const auto& [key, row] : was) {
            const Row& now = after.at(key);
            EXPECT_EQ(now.rest, row.rest) << t.name << " row " << key;
            ASSERT_EQ(now.points.size(), row.points.size()) << t.name << " row " << key;
            for (std::size_t i = 0; i < row.points.size(); ++i) {
                const auto& p = row.points[i];
                const auto moved = gisfixture::Msk74Of(p, t.falseEasting);
                EXPECT_TRUE(SameBits(now.points[i].x, moved.x) && SameBits(now.points[i].y, moved.y) &&
                            SameBits(now.points[i].z, p.z))
                    << t.name << " row " << key << " vertex " << i;
            }
        }
        EXPECT_NE(data.Layer(t.name).crs().description().indexOf(QStringLiteral("MSK-74 zone 2")), -1) << t.name;
    }
    const std::string srids = cluster.Sql("SELECT DISTINCT srid FROM geometry_columns WHERE f_table_schema = 'public'");
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM spatial_ref_sys WHERE auth_name = 'MSK74'"), "1");
    EXPECT_EQ(srids.find('\n'), std::string::npos) << "one SRID for every table: " << srids;
    EXPECT_TRUE(model.ConvertedLayers().empty());
}

// Another session holding a lock on the table (a reader's open transaction,
// a row updated and not committed): the marking gives up within its bound,
// names the lock and its holder, and leaves the table as the run left it,
// still to be marked once the lock goes. QGIS's timers run while it waits
// (its window is painted), and a call that comes in by one is refused.
TEST_F(QgisPostgisTest, MarkingALockedTableFailsWithinTheBoundNamingTheHolder) {
    transfer::Button4Click(window, attach);
    ASSERT_EQ(window.messages, std::vector<std::string>{"End"});
    const QString wells = data.Layer("wells").id();
    const Rows converted = ReadTable(cluster.Gdal(), "wells");
    const std::string srid = cluster.Sql("SELECT Find_SRID('public', 'wells', 'geom')");
    for (const char* lock : {"SELECT count(*) FROM wells", "UPDATE wells SET depth = depth WHERE fid = 7"}) {
        // The holder lets go after a minute, or when the marking is over.
        std::mutex mutex;
        std::condition_variable cv;
        bool held = false, done = false;
        std::thread holder([&] {
            GDALDatasetUniquePtr other(GDALDataset::Open((cluster.Gdal() + " application_name=lockholder").c_str(),
                                                         GDAL_OF_VECTOR | GDAL_OF_UPDATE));
            if (other && other->StartTransaction() == OGRERR_NONE)
                if (OGRLayer* result = other->ExecuteSQL(lock, nullptr, nullptr)) other->ReleaseResultSet(result);
            std::unique_lock hold(mutex);
            held = true;
            cv.notify_all();
            cv.wait_for(hold, std::chrono::seconds(60), [&] { return done; });
            if (other) other->RollbackTransaction();
        });
        {
            std::unique_lock wait(mutex);
            cv.wait(wait, [&] { return held; });
        }
        ASSERT_EQ(cluster.Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'lockholder' "
                              "AND state = 'idle in transaction'"),
                  "1")
            << lock;
        int ticks = 0;
        std::string reentered;
        QTimer ticking;
        QObject::connect(&ticking, &QTimer::timeout, [&] {
            if (++ticks == 3) reentered = HostErrorOf([&] { model.MarkLayer(wells, 2); });
        });
        ticking.start(100);
        const auto start = std::chrono::steady_clock::now();
        const std::string said = HostErrorOf([&] { model.MarkLayer(wells, 2); });
        const auto waited = std::chrono::steady_clock::now() - start;
        ticking.stop();
        EXPECT_GT(ticks, 10) << lock << ": QGIS's events waited for the marking";
        EXPECT_NE(reentered.find("QGIS is marking a layer"), std::string::npos) << lock << ": " << reentered;
        {
            std::lock_guard release(mutex);
            done = true;
        }
        cv.notify_all();
        holder.join();
        // The documented bound is 10 s; well short of the minute the holder keeps it.
        EXPECT_LT(waited, std::chrono::seconds(30)) << lock;
        EXPECT_NE(said.find("locked by another session"), std::string::npos) << lock << ": " << said;
        EXPECT_NE(said.find("lockholder"), std::string::npos) << lock << ": " << said;
        EXPECT_NE(said.find("nothing was written"), std::string::npos) << lock << ": " << said;
        const Rows after = ReadTable(cluster.Gdal(), "wells");
        ASSERT_EQ(after.size(), converted.size());
        for (const auto& [key, row] : converted) {
            EXPECT_EQ(after.at(key).rest, row.rest) << lock;
            ASSERT_EQ(after.at(key).points.size(), row.points.size());
            for (std::size_t i = 0; i < row.points.size(); ++i)
                EXPECT_TRUE(SameBits(after.at(key).points[i].x, row.points[i].x) &&
                            SameBits(after.at(key).points[i].y, row.points[i].y))
                    << lock << " row " << key << " vertex " << i;
        }
        EXPECT_EQ(cluster.Sql("SELECT Find_SRID('public', 'wells', 'geom')"), srid) << lock;
    }
    // Once the lock goes, the same layer is marked.
    const std::vector<QString> listed = model.ConvertedLayers();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), wells), 1);
    model.MarkLayer(wells, 2);
    EXPECT_NE(cluster.Sql("SELECT Find_SRID('public', 'wells', 'geom')"), srid);
}

struct Fault {
    const char* why;
    const char* table;
    GIntBig key;
    const char* op;
    std::uint64_t call;
};

void PrintTo(const Fault& c, std::ostream* os) { *os << c.why; }

class QgisPostgisFaultTest : public QgisPostgisTest, public ::testing::WithParamInterface<Fault> {};

// A failure injected mid-object leaves its row as it was, and every other.
TEST_P(QgisPostgisFaultTest, LeavesTheRowAsItWas) {
    const Fault& c = GetParam();
    tavrel::FaultPlan faults;
    faults.FailAt(c.op, c.call, 0x80004005, "сбой");
    model.SetCallHook([&](std::string_view op, std::uint64_t call) { faults(op, call); });
    data.Layer(c.table).selectByIds({c.key});
    const std::string said = HostErrorOf([&] { transfer::Button1Click(window, attach); });
    EXPECT_NE(said.find("сбой"), std::string::npos) << said;
    EXPECT_EQ(model.PendingVertices(), 0u);
    ExpectRows([](const std::string&, GIntBig) { return false; });
}

INSTANTIATE_TEST_SUITE_P(Cases, QgisPostgisFaultTest,
                         ::testing::Values(Fault{"the second vertex of a line's first member", "дороги", 20,
                                                 "UpdateVertex", 2},
                                           Fault{"a hole's last vertex", "parcels", 1, "UpdateVertex", 8},
                                           Fault{"the commit of a point", "wells", 7, "CommitChanges", 1}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
