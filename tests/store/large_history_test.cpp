// A history filled past 1.1 GiB, where SQLite's in-memory file once failed to grow and damaged the
// image. About 4 GB of memory and half a minute: built with the tests but run on demand only
// (the target large_checks), never in the default suite.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include "store/store.hpp"
#include "support/store_access.hpp"
#include "test_vault.hpp"

namespace zorvi::store {
namespace {

constexpr std::uint32_t node_num = 0x1a76e;
constexpr std::int64_t past = std::int64_t{1126} << 20;  // a little over 1.1 GiB
constexpr std::size_t row_size = 3000;

// Row i's data: its number, then a letter of its own up to the row size.
std::string row_data(std::int64_t i) {
    auto text = fmt::format("{}:", i);
    text.resize(row_size, static_cast<char>('a' + i % 26));
    return text;
}

std::int64_t image_size(Store& store) {
    auto conn = ConnectionAccess::of(store);
    sqlite3_int64 size = 0;
    sqlite3_serialize(conn.db().get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
    return size;
}

std::string image_digest(Store& store) {
    auto conn = ConnectionAccess::of(store);
    sqlite3_int64 size = 0;
    auto* view = sqlite3_serialize(conn.db().get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
    EXPECT_NE(view, nullptr);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, view, static_cast<unsigned long long>(size));
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string quick_check(Store& store) {
    auto conn = ConnectionAccess::of(store);
    auto stmt = sql::Stmt::prepare(conn.db(), "PRAGMA quick_check");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->text(0).value_or("?");
}

// Every row reads back as it went in; the count of rows read.
std::int64_t verify_rows(Store& store) {
    auto conn = ConnectionAccess::of(store);
    auto stmt = sql::Stmt::prepare(conn.db(), "SELECT num, data FROM telemetry ORDER BY rowid");
    EXPECT_TRUE(stmt);
    std::int64_t i = 0;
    for (;; ++i) {
        auto more = stmt->step();
        EXPECT_TRUE(more) << more.error().message();
        if (!more || !*more) break;
        EXPECT_EQ(*stmt->int64(0), i) << "row " << i;
        auto data = stmt->text(1);
        if (!data || *data != row_data(i)) {
            ADD_FAILURE() << "row " << i << " reads back otherwise";
            break;
        }
    }
    return i;
}

TEST(LargeHistory, PastOneGiBEveryRowReadsBackAndItSavesAndReopensEqual) {
    testing::TempDir dir;
    auto vault = testing::unlocked_vault(dir.path());
    auto store = *Store::open(vault, node_num);

    std::int64_t rows = 0;
    while (image_size(*store) < past) {
        auto conn = ConnectionAccess::of(*store);
        auto& db = conn.db();
        ASSERT_TRUE(db.exec("BEGIN"));
        auto insert = sql::Stmt::prepare(db, "INSERT INTO telemetry(num, time, data) VALUES (?1, ?1, ?2)");
        ASSERT_TRUE(insert);
        for (int k = 0; k < 10'000; ++k, ++rows) {
            const auto data = row_data(rows);
            ASSERT_TRUE(insert->bind(1, rows));
            ASSERT_TRUE(insert->bind(2, std::string_view(data)));
            auto ran = insert->run();
            ASSERT_TRUE(ran) << "row " << rows << ": " << ran.error().message();
            insert->reset();
        }
        ASSERT_TRUE(db.exec("COMMIT"));
    }
    // And through the store's own inserts, past 1 GiB.
    for (std::uint32_t i = 1; i <= 50; ++i) {
        StoredMessage m;
        m.conv = "ch:0";
        m.packet_id = i;
        m.from = 0xabcd;
        m.to = 0xffffffff;
        m.text = fmt::format("message {} past a gibibyte", i);
        m.time = i;
        m.status = "received";
        auto inserted = store->insert_message(m);
        ASSERT_TRUE(inserted && *inserted) << (inserted ? "a duplicate" : inserted.error().message());
    }
    ASSERT_GT(image_size(*store), past);
    EXPECT_EQ(verify_rows(*store), rows);
    ASSERT_EQ((*store->messages("ch:0", std::nullopt, 100)).size(), 50u);
    EXPECT_EQ(quick_check(*store), "ok");
    const auto digest = image_digest(*store);
    const auto size = image_size(*store);

    ASSERT_TRUE(store->save());
    store.reset();

    auto reopened = Store::open(vault, node_num);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(image_size(**reopened), size);
    EXPECT_TRUE(image_digest(**reopened) == digest) << "the reopened image differs from the saved one";
    EXPECT_EQ(quick_check(**reopened), "ok");
    EXPECT_EQ(verify_rows(**reopened), rows);
}

}  // namespace
}  // namespace zorvi::store
