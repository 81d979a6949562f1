/*
 * Checks that make_backup writes a dated zip under data/backups holding a snapshot of the store
 * plus the config, .env, key and calendar token files, and that it prunes older archives.
 * zip_entries lists an archive's entry names in stored order, so tests can check both content and
 * order. The first test also pulls the store snapshot back out and opens it as a database, to show
 * that the copy is complete and usable.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include "core/backup.h"
#include "core/store.h"
#include "core_fixture.h"

namespace {
using namespace ostrel::core;
namespace fs = std::filesystem;

// If the archive cannot be opened this returns an empty list, so a failed open shows up as a
// mismatch in the comparison rather than as a crash.
std::vector<std::string> zip_entries(const fs::path& p) {
    std::vector<std::string> names;
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &err);
    if (!z) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.emplace_back(zip_get_name(z, i, 0));
    zip_close(z);
    return names;
}

class Backup : public coretest::CoreTest {};

TEST_F(Backup, ArchivesWhatExistsInOrderWithAConsistentSnapshot) {
    {
        auto c = db();
        // The row is committed and the connection closed at the end of this block, so the snapshot
        // must pick up data that was written before the backup started.
        c.run("INSERT INTO messages(account, uid, subject) VALUES ('a', 1, 'kept')");
    }
    testsupport::write_file(root() / "config/settings.yaml", "a: 1\n");
    testsupport::write_file(root() / "config/accounts.yaml", "accounts: []\n");
    testsupport::write_file(root() / ".env", "X=1\n");
    testsupport::write_file(root() / "data/caltokens/work.tok", "t");
    testsupport::write_file(root() / "data/caltokens/home.tok", "t");
    // Only .tok files in the token folder are archived; notes.txt shows that any other file there
    // is left out.
    testsupport::write_file(root() / "data/caltokens/notes.txt", "ignored");

    auto archive = make_backup();
    EXPECT_EQ(archive.parent_path(), root() / "data/backups");
    // Only the length is compared, because the name carries the current date and time, for example
    // ostrel-backup-20250310-0815.zip.
    EXPECT_EQ(archive.filename().string().size(), std::string("ostrel-backup-YYYYMMDD-HHMM.zip").size());
    // The order is fixed: store, settings, accounts, .env, body key, then the token files sorted
    // by name, so home.tok comes before work.tok even though it was written after it.
    EXPECT_EQ(zip_entries(archive),
              (std::vector<std::string>{"data/mail.db", "config/settings.yaml", "config/accounts.yaml", ".env",
                                        "data/body.key", "data/caltokens/home.tok", "data/caltokens/work.tok"}));
    // The temporary snapshot file must be removed once it has been put into the archive.
    EXPECT_FALSE(fs::exists(root() / "data/backups/mail.db.snapshot"));

    // The snapshot is a complete store.
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    ASSERT_TRUE(z);
    zip_stat_t st;
    // The buffer is sized from zip_stat so that zip_fread reads the whole snapshot in one call.
    zip_stat(z, "data/mail.db", 0, &st);
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen(z, "data/mail.db", 0);
    zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    zip_close(z);
    testsupport::write_file(tmp.path() / "restored.db", bytes);
    ostrel::sql::Db restored(tmp.path() / "restored.db");
    EXPECT_EQ(restored.query_text("SELECT subject FROM messages"), "kept");
}

TEST_F(Backup, KeepsTheFiveNewest) {
    fs::create_directories(root() / "data/backups");
    // Six old archives plus the new one make seven, so pruning keeps the five newest and deletes
    // 20200101 and 20200102. unrelated.zip does not match the archive naming, so it survives.
    for (int i = 1; i <= 6; ++i)
        testsupport::write_file(root() / ("data/backups/ostrel-backup-2020010" + std::to_string(i) + "-0000.zip"), "old");
    testsupport::write_file(root() / "data/backups/unrelated.zip", "x");
    auto newest = make_backup();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root() / "data/backups")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ostrel-backup-20200103-0000.zip", "ostrel-backup-20200104-0000.zip",
                                              "ostrel-backup-20200105-0000.zip", "ostrel-backup-20200106-0000.zip",
                                              newest.filename().string(), "unrelated.zip"}));
}

}  // namespace
