// Fetch by key in an MKDB file of 100,000 records (a tree of several levels, keys in random
// order, the engine's page cache as configured) against SQLite's indexed lookup of the same keys
// and data, and a full cursor walk. Both files are built once per run in a temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kit/localdb/dbheader.h"
#include "kit/localdb/mkdb.h"
#include "kit/runtime/fs.h"
#include "kit/runtime/mem.h"
#include "testing/tempdir.h"
#include "tools/dbgen/mkdb_writer.h"

namespace {

// The builder uses this count, and the walk and scan treat any other row count as a failure.
constexpr int kRecords = 100000;

// keys[i] belongs to record i in both files.
struct Files {
    std::string mkdb, sqlite;
    std::vector<std::string> keys;    // in file order
    std::vector<std::string> lookup;  // the same keys shuffled
};

// Turns one 64-bit draw into 16 hex digits, lowest 4 bits first. For example, a draw ending in
// 0xA3 gives a key starting "3A". 16 digits of 4 bits each use the whole draw.
std::string key_of(std::mt19937_64& rng) {
    static const char hex[] = "0123456789ABCDEF";
    std::string k(16, '0');
    uint64_t v = rng();
    for (char& c : k) {
        c = hex[v & 15];
        v >>= 4;
    }
    return k;
}

// The first benchmark to run builds the files, and later calls reuse the same static result.
// mk_mem_init and mk_fs_init run before the writer touches any file.
const Files& files() {
    // Removed with the files when the benchmark ends.
    static const fixture::TempDir folder;
    static Files f = [] {
        Files out;
        mk_mem_init();
        mk_fs_init();
        out.mkdb = folder.file("bench.cgx");
        out.sqlite = folder.file("bench.sqlite");
        // A fixed seed gives the same keys, file layout and lookup order on each run.
        std::mt19937_64 rng(796);
        std::vector<dbgen::Record> records;
        for (int i = 0; i < kRecords; ++i) {
            out.keys.push_back(key_of(rng));
            dbgen::Record r;
            r.keys = {dbgen::Bytes(out.keys.back().begin(), out.keys.back().end())};
            // The data is 20 copies of i cut to 8 bits; record 300, for example, holds twenty
            // bytes of value 44.
            r.data = dbgen::Bytes(20, static_cast<uint8_t>(i));
            records.push_back(std::move(r));
        }
        dbgen::MkdbOptions o;  // the core index's layout: big-endian, 512-byte pages, text keys hashed
        o.indexes = {{0, 1, 0, 0}};
        dbgen::MkdbLayout layout;
        dbgen::write_file(out.mkdb, dbgen::build_mkdb(o, records, &layout));
        // layout reports how many tree levels the builder produced, so the timings can be read
        // against the depth.
        std::fprintf(stderr, "MKDB file: %d records, %u levels\n", kRecords, layout.indexes[0].levels);

        sqlite3* db = nullptr;
        sqlite3_open(out.sqlite.c_str(), &db);
        // BEGIN wraps all 100,000 inserts in one transaction, which the COMMIT below closes.
        sqlite3_exec(db, "CREATE TABLE r (k TEXT NOT NULL, d BLOB NOT NULL); BEGIN;", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO r VALUES (?, ?)", -1, &ins, nullptr);
        for (int i = 0; i < kRecords; ++i) {
            // SQLITE_STATIC means SQLite does not copy the data. The key strings and record data
            // stay alive past each step and reset.
            sqlite3_bind_text(ins, 1, out.keys[i].c_str(), 16, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 2, records[i].data.data(), 20, SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        // The index is built after the bulk insert, so the inserts do not update it row by row.
        // The indexed lookup benchmark depends on it.
        sqlite3_exec(db, "COMMIT; CREATE INDEX rk ON r (k);", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // The shuffle uses the same rng after key generation, so lookups visit keys in an order
        // unrelated to file order.
        out.lookup = out.keys;
        std::shuffle(out.lookup.begin(), out.lookup.end(), rng);
        return out;
    }();
    return f;
}

void BM_MkdbFetch(benchmark::State& state) {
    const Files& f = files();
    mk_db* db = nullptr;
    if (mk_db_open(&db, f.mkdb.c_str(), MK_DB_READ, mk_db_conversion_options()) != MK_OK) {
        state.SkipWithError("open");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        // Cycles through the shuffled keys; the modulo wraps back to the start once the iterations
        // pass 100,000.
        const std::string& k = f.lookup[i++ % f.lookup.size()];
        mk_db_record* r = nullptr;
        // Index 0 is the only index written. 16 is the key length that key_of produces.
        if (mk_db_fetch(db, &r, 0, reinterpret_cast<const uint8_t*>(k.data()), 16) != MK_OK) {
            state.SkipWithError("fetch");
            break;
        }
        // Reading the first data byte stops the fetch from being optimised away. Freeing the
        // record each iteration keeps memory flat.
        benchmark::DoNotOptimize(mk_db_record_data(r)[0]);
        mk_db_free_record(db, &r);
    }
    mk_db_close(&db);
}
BENCHMARK(BM_MkdbFetch);

void BM_SqliteIndexedLookup(benchmark::State& state) {
    const Files& f = files();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.sqlite.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT d FROM r WHERE k = ?", -1, &q, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = f.lookup[i++ % f.lookup.size()];
        // The key lives in the static Files for the whole run, so binding it with SQLITE_STATIC is
        // enough.
        sqlite3_bind_text(q, 1, k.c_str(), 16, SQLITE_STATIC);
        if (sqlite3_step(q) != SQLITE_ROW) {
            state.SkipWithError("lookup");
            break;
        }
        benchmark::DoNotOptimize(static_cast<const uint8_t*>(sqlite3_column_blob(q, 0))[0]);
        // Only one row is read per key; the reset readies the statement for the next bind.
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteIndexedLookup);

void BM_MkdbCursorWalk(benchmark::State& state) {
    const Files& f = files();
    mk_db* db = nullptr;
    mk_db_open(&db, f.mkdb.c_str(), MK_DB_READ, mk_db_conversion_options());
    for (auto _ : state) {
        mk_db_cursor* c = nullptr;
        // A cursor on index 0 with no start key begins at the first record.
        mk_db_cursor_open(db, &c, 0, nullptr, 0, 0);
        int n = 0;
        mk_db_record* r = nullptr;
        while (mk_db_cursor_next(db, &r, c) == MK_OK) {
            ++n;
            mk_db_free_record(db, &r);
        }
        mk_db_cursor_release(db, c);
        if (n != kRecords) state.SkipWithError("walk");
    }
    // Reports iterations × 100,000 items, so the output shows records per second.
    state.SetItemsProcessed(state.iterations() * kRecords);
    mk_db_close(&db);
}
BENCHMARK(BM_MkdbCursorWalk)->Unit(benchmark::kMillisecond);

void BM_SqliteFullScan(benchmark::State& state) {
    const Files& f = files();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.sqlite.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT k, d FROM r", -1, &q, nullptr);
    for (auto _ : state) {
        int n = 0;
        while (sqlite3_step(q) == SQLITE_ROW) ++n;
        // After the loop reaches the end, the reset rewinds the same prepared statement for the
        // next iteration.
        sqlite3_reset(q);
        if (n != kRecords) state.SkipWithError("scan");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    sqlite3_finalize(q);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteFullScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
