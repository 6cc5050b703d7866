// PostgreSQL's side of the extension. The rule here: a call that may raise
// a PostgreSQL error (which unwinds by longjmp) is made only from these
// frames, which hold nothing with a destructor; the C++ work happens in
// Core.h's calls, which never throw and answer with a Status that is
// raised here once they have returned.
extern "C" {
#include "postgres.h"

#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(msk74_from_ewkb);
PG_FUNCTION_INFO_V1(msk74_from_ewkb_meridian);
PG_FUNCTION_INFO_V1(msk74_from_sk42);
PG_FUNCTION_INFO_V1(msk74_from_sk42_meridian);
PG_FUNCTION_INFO_V1(msk74_srid);
PG_FUNCTION_INFO_V1(msk74_reproject_point);
}

#include "pgext/Core.h"
#include "pgext/ZoneCrs.h"

#include <cstddef>
#include <iterator>

namespace {

int SqlState(pgext::Failure failure) {
    switch (failure) {
        case pgext::Failure::kInvalidParameter:
            return ERRCODE_INVALID_PARAMETER_VALUE;
        case pgext::Failure::kOutOfRange:
            return ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE;
        case pgext::Failure::kNotSupported:
            return ERRCODE_FEATURE_NOT_SUPPORTED;
        case pgext::Failure::kMalformed:
            return ERRCODE_INVALID_BINARY_REPRESENTATION;
        case pgext::Failure::kTooComplex:
            return ERRCODE_PROGRAM_LIMIT_EXCEEDED;
        case pgext::Failure::kNoMemory:
            return ERRCODE_OUT_OF_MEMORY;
        default:
            return ERRCODE_INTERNAL_ERROR;
    }
}

void Check(const pgext::Status& status) {
    if (status.ok()) return;
    ereport(ERROR, (errcode(SqlState(status.failure)), errmsg("%s", status.message),
                    status.hint[0] ? errhint("%s", status.hint) : 0));
}

// PostGIS's spatial_ref_sys, named in its schema: found once per backend.
char srsTable[2 * NAMEDATALEN + 40];

// Runs a query of one row of spatial_ref_sys (SPI connected); false when
// there is none.
bool QuerySrs(const char* columns, const char* where, Oid type, Datum value) {
    if (!srsTable[0]) {
        const int rc = SPI_execute(
            "SELECT pg_catalog.quote_ident(n.nspname) || '.spatial_ref_sys' FROM pg_catalog.pg_extension e "
            "JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace WHERE e.extname = 'postgis'",
            true, 1);
        if (rc != SPI_OK_SELECT || SPI_processed != 1)
            ereport(ERROR,
                    (errcode(ERRCODE_UNDEFINED_OBJECT), errmsg("msk74: the postgis extension is not installed")));
        strlcpy(srsTable, SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1), sizeof srsTable);
    }
    char query[512];
    snprintf(query, sizeof query, "SELECT %s FROM %s WHERE %s", columns, srsTable, where);
    Oid types[1] = {type};
    Datum values[1] = {value};
    const int rc = SPI_execute_with_args(query, 1, types, values, nullptr, true, 1);
    if (rc != SPI_OK_SELECT) elog(ERROR, "msk74: reading spatial_ref_sys failed (%d)", rc);
    return SPI_processed == 1;
}

// The SRID's CRS checked and kept (Core's cache) for the backend's life.
void LearnSource(int32 srid) {
    SPI_connect();
    const char* values[4] = {nullptr, nullptr, nullptr, nullptr};
    if (QuerySrs("auth_name, auth_srid::text, srtext, proj4text", "srid = $1", INT4OID, Int32GetDatum(srid)))
        for (int i = 0; i < 4; ++i) values[i] = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, i + 1);
    char note[512];
    pgext::Status status = pgext::Learn(srid, values[0], values[1], values[2], values[3], note);
    SPI_finish();
    Check(status);
    if (note[0]) ereport(NOTICE, (errmsg("%s", note)));
}

// The zone's SRID: the row of spatial_ref_sys that states its definition.
int32 zoneSrids[std::size(pgext::kZoneWkt)];

int32 ZoneSrid(int32 zone) {
    Check(pgext::CheckZone(zone));
    int32& srid = zoneSrids[zone - 1];
    if (srid) return srid;
    SPI_connect();
    if (QuerySrs("min(srid)", "srtext = $1", TEXTOID, CStringGetTextDatum(pgext::kZoneWkt[zone - 1]))) {
        bool null = true;
        const Datum value = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &null);
        if (!null) srid = DatumGetInt32(value);
    }
    SPI_finish();
    if (!srid)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_OBJECT), errmsg("msk74: MSK-74 zone %d has no row in spatial_ref_sys", zone),
                 errhint("DROP EXTENSION msk74 and CREATE EXTENSION msk74 add it again.")));
    return srid;
}

Datum FromEwkb(FunctionCallInfo fcinfo, const double* meridian) {
    bytea* in = PG_GETARG_BYTEA_PP(0);
    const int32 zone = PG_GETARG_INT32(1);
    const auto* data = reinterpret_cast<const unsigned char*>(VARDATA_ANY(in));
    const std::size_t size = VARSIZE_ANY_EXHDR(in);
    pgext::Job job;
    job.zone = zone;
    job.meridian = meridian;
    Check(pgext::CheckZone(zone));
    Check(pgext::ReadSrid(data, size, job.srid));
    if (!pgext::Known(job.srid)) LearnSource(job.srid);
    job.zoneSrid = ZoneSrid(zone);
    auto* out = static_cast<bytea*>(palloc(VARHDRSZ + size));
    SET_VARSIZE(out, VARHDRSZ + size);
    auto* to = reinterpret_cast<unsigned char*>(VARDATA(out));
    if (INTERRUPTS_CAN_BE_PROCESSED()) job.interrupt = &InterruptPending;
    pgext::Status status = pgext::Convert(data, size, to, job);
    if (status.failure == pgext::Failure::kInterrupted) {
        CHECK_FOR_INTERRUPTS();
        job.interrupt = nullptr;  // an interrupt that raised nothing: once more, to the end
        status = pgext::Convert(data, size, to, job);
    }
    Check(status);
    PG_FREE_IF_COPY(in, 0);
    PG_RETURN_BYTEA_P(out);
}

// PostGIS's geometry read and written in its stored form: no EWKB, no
// copy but the result (and the input's, when it came toasted).
Datum FromStored(FunctionCallInfo fcinfo, const double* meridian) {
    struct varlena* in = PG_DETOAST_DATUM(PG_GETARG_DATUM(0));
    const int32 zone = PG_GETARG_INT32(1);
    const auto* data = reinterpret_cast<const unsigned char*>(VARDATA(in));
    const std::size_t size = VARSIZE(in) - VARHDRSZ;
    pgext::Job job;
    job.zone = zone;
    job.meridian = meridian;
    Check(pgext::CheckZone(zone));
    Check(pgext::ReadStoredSrid(data, size, job.srid));
    if (!pgext::Known(job.srid)) LearnSource(job.srid);
    job.zoneSrid = ZoneSrid(zone);
    auto* out = static_cast<struct varlena*>(palloc(VARHDRSZ + size + pgext::kStoredGrowth));
    auto* to = reinterpret_cast<unsigned char*>(VARDATA(out));
    std::size_t outSize = 0;
    if (INTERRUPTS_CAN_BE_PROCESSED()) job.interrupt = &InterruptPending;
    pgext::Status status = pgext::ConvertStored(data, size, to, outSize, job);
    if (status.failure == pgext::Failure::kInterrupted) {
        CHECK_FOR_INTERRUPTS();
        job.interrupt = nullptr;  // an interrupt that raised nothing: once more, to the end
        status = pgext::ConvertStored(data, size, to, outSize, job);
    }
    Check(status);
    SET_VARSIZE(out, VARHDRSZ + outSize);
    PG_FREE_IF_COPY(in, 0);
    PG_RETURN_POINTER(out);
}

}  // namespace

extern "C" {

Datum msk74_from_sk42(PG_FUNCTION_ARGS) { return FromStored(fcinfo, nullptr); }

Datum msk74_from_sk42_meridian(PG_FUNCTION_ARGS) {
    const double meridian = PG_GETARG_FLOAT8(2);
    return FromStored(fcinfo, &meridian);
}

Datum msk74_from_ewkb(PG_FUNCTION_ARGS) { return FromEwkb(fcinfo, nullptr); }

Datum msk74_from_ewkb_meridian(PG_FUNCTION_ARGS) {
    const double meridian = PG_GETARG_FLOAT8(2);
    return FromEwkb(fcinfo, &meridian);
}

Datum msk74_srid(PG_FUNCTION_ARGS) { PG_RETURN_INT32(ZoneSrid(PG_GETARG_INT32(0))); }

Datum msk74_reproject_point(PG_FUNCTION_ARGS) {
    double northing = 0, easting = 0;
    Check(pgext::ReprojectPoint(PG_GETARG_FLOAT8(0), PG_GETARG_FLOAT8(1), PG_GETARG_FLOAT8(2), PG_GETARG_INT32(3),
                                northing, easting));
    Datum pair[2] = {Float8GetDatum(northing), Float8GetDatum(easting)};
    PG_RETURN_ARRAYTYPE_P(construct_array(pair, 2, FLOAT8OID, sizeof(double), FLOAT8PASSBYVAL, TYPALIGN_DOUBLE));
}

}  // extern "C"
