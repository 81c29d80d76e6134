// The Vorn helper and its proxies against the test library: the synchronous and asynchronous
// paths, late and repeated answers, callbacks that call back into the helper, and the registry
// copy of the persistent proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "common/encrypted_vorn_proxies.h"
#include "common/vorn_helper.h"
#include "tests/fixtures/dovix/dovix_control.h"
#include "tests/support/text_file.h"
#include "tests/support/device_id/dovix_library.h"
#include "tests/support/events/recording_sink.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using testing_support::DovixLibrary;
using vorn_helper::VornData;

namespace {

constexpr char kProductKey[] = "SOFTWARE\\Quorvix\\Kestrim";

// Supplies the app key vorn-key through its channel info, so WithLibrary can give the helper a
// non-empty key.
class KeyedChannel final : public sdk_channel::VornChannelInterface {
 public:
  VornChannelInfo getChannelInfo() const override { return {0, "vorn-key"}; }
  std::string getChannelId() const override { return "360"; }
};

// What callbacks received, and on which thread.
struct Seen {
  // Guards both vectors, because callbacks arrive from library threads as well as from the test
  // thread.
  std::mutex mutex;
  std::vector<std::pair<std::string, VornData>> calls;
  // threads[i] is the thread that recorded calls[i].
  std::vector<std::thread::id> threads;
  void Add(const std::string& who, const VornData& data) {
    std::lock_guard lock(mutex);
    calls.emplace_back(who, data);
    threads.push_back(std::this_thread::get_id());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

class VornHelper : public ::testing::Test {
 protected:
  // Clears the channel so the next test starts with no app key.
  void TearDown() override { vorn_helper::SetVornChannelForTesting(nullptr); }
  // The test library beside the "installer", and a channel with an app key.
  DovixLibrary& WithLibrary() {
    // Places the test library in the folder, then installs the channel, so a helper created
    // afterwards sees both.
    lib_.emplace(DovixLibrary::Place(folder_));
    vorn_helper::SetVornChannelForTesting(std::make_shared<KeyedChannel>());
    return *lib_;
  }
  std::string Stored(const std::string& name) {
    // Reads from the current user's product key and returns <absent> when the value does not
    // exist, so a missing value can be told apart from an empty one.
    return base::RegReadStringAsUser(base::Hive::kCurrentUser, kProductKey, name, "<absent>");
  }

  testing_support::LibraryFolder library_folder_;
  // Members are initialized in declaration order, so library_folder_ must stay declared above this
  // reference.
  const fs::path& folder_ = library_folder_.path();
  std::optional<DovixLibrary> lib_;
};

using testing_support::Count;

TEST_F(VornHelper, EmptyAppKeyAnswersEmptyOnEveryPath) {
  // The logger starts first so the helper's init failures reach the install log checked at the
  // end.
  base::GetAppLogger().Start("kestrim_install");
  vorn_helper::IVornHelper helper;
  EXPECT_TRUE(helper.getVornSync().vorn40.empty());
  EXPECT_TRUE(helper.getVornSync().vorn32.empty());
  Seen seen;
  helper.getVorn([&](const VornData& d) { seen.Add("a", d); });
  ASSERT_EQ(seen.size(), 1u);  // before getVorn returned
  // The callback ran on another thread, even though it finished before getVorn returned.
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(seen.calls[0].second.vorn40.empty() && seen.calls[0].second.vorn32.empty());
  helper.getVorn({});  // nothing happens
  base::GetAppLogger().Stop();
  EXPECT_EQ(Count(testing_support::ReadInstallLog(), "vorn_helper::init vorn SDK init failed with empty appkey"), 3u);
}

TEST_F(VornHelper, SyncPathReadsTheRecord) {
  DovixLibrary& lib = WithLibrary();
  vorn_helper::IVornHelper helper;
  const VornData data = helper.getVornSync();
  EXPECT_EQ(data.vorn40, DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(data.vorn32, DOVIX_FIXTURE_SECOND_ID);
  // The helper passes the channel's key and flag 1 to the library.
  EXPECT_EQ(lib.LastAppKey(), "vorn-key");
  EXPECT_EQ(lib.LastFlag(), 1);
  // The second sync call answers from the record it already has: the library's count for "b" stays
  // 1, and "c" is never used.
  EXPECT_EQ(helper.getVornSync().vorn40, DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(lib.Calls("b"), 1);
  EXPECT_EQ(lib.Calls("c"), 0);
}

TEST_F(VornHelper, OneLateAnswerServesEveryWaitingCallbackInOrder) {
  DovixLibrary& lib = WithLibrary();
  lib.FailRead(1000);
  lib.SetAsync(30, 2);  // each request is answered twice, late, from the library's threads
  Seen seen;
  vorn_helper::IVornHelper helper;
  helper.getVorn([&](const VornData& d) { seen.Add("first", d); });
  helper.getVorn([&](const VornData& d) { seen.Add("second", d); });
  // Each getVorn sends its own request, so "c" is reached twice.
  EXPECT_EQ(lib.Calls("c"), 2);
  lib.Join();
  // Four answers arrive in all, yet each callback runs once, in the order it was registered.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.calls[0].first, "first");
  EXPECT_EQ(seen.calls[1].first, "second");
  EXPECT_EQ(seen.calls[0].second.vorn40, DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(seen.calls[1].second.vorn32, DOVIX_FIXTURE_SECOND_ID);
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
}

TEST_F(VornHelper, KnownRecordServesWaitingCallbacksOnTheCallingThread) {
  DovixLibrary& lib = WithLibrary();
  lib.FailRead(1);
  lib.SetAsync(0, 0);  // "c" never answers
  Seen seen;
  vorn_helper::IVornHelper helper;
  // With one failed read, this call has to wait. The next getVorn finds the record and serves this
  // waiting callback before its own.
  helper.getVorn([&](const VornData& d) { seen.Add("waiting", d); });
  EXPECT_EQ(seen.size(), 0u);
  // A callback may call into the helper again: no lock of the helper is held while it runs.
  helper.getVorn([&](const VornData& d) {
    seen.Add("new", d);
    // Both this sync call and the nested getVorn would deadlock if a helper lock were held while
    // callbacks run.
    seen.Add("sync", vorn_helper::IVornHelper().getVornSync());
    vorn_helper::IVornHelper().getVorn([&](const VornData& n) { seen.Add("nested", n); });
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.calls[0].first, "waiting");
  EXPECT_EQ(seen.calls[1].first, "new");
  EXPECT_EQ(seen.calls[2].second.vorn40, DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(seen.calls[3].first, "nested");
  EXPECT_EQ(seen.calls[3].second.vorn32, DOVIX_FIXTURE_SECOND_ID);
  // Every callback, the nested one included, ran on the test thread.
  for (auto id : seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(VornHelper, SyncStartsOneBackgroundRequestAndServesItsAnswerLater) {
  DovixLibrary& lib = WithLibrary();
  lib.FailRead(1000);
  lib.SetAsync(20, 1);
  vorn_helper::IVornHelper helper;
  // The read fails, so the sync call returns empty and starts one background request.
  EXPECT_TRUE(helper.getVornSync().vorn40.empty());
  EXPECT_TRUE(helper.getVornSync().vorn40.empty());  // one request is already waiting
  EXPECT_EQ(lib.Calls("c"), 1);
  lib.Join();
  const VornData data = helper.getVornSync();
  // Once that request is answered, sync calls return the record it carried.
  EXPECT_EQ(data.vorn40, DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(data.vorn32, DOVIX_FIXTURE_SECOND_ID);
}

TEST_F(VornHelper, HalfARecordIsNotAnAnswer) {
  DovixLibrary& lib = WithLibrary();
  // A record whose second identifier is empty counts as no record.
  lib.SetIds("only-the-first", "");
  lib.SetAsync(0, 0);
  vorn_helper::IVornHelper helper;
  EXPECT_TRUE(helper.getVornSync().vorn40.empty());
}

TEST_F(VornHelper, UnterminatedAnswerGivesEmptyIdentifiers) {
  DovixLibrary& lib = WithLibrary();
  lib.FailRead(1000);
  // The answer has no terminator, and it is delivered as empty identifiers.
  lib.SetUnterminated(true);
  Seen seen;
  vorn_helper::IVornHelper().getVorn([&](const VornData& d) { seen.Add("a", d); });
  lib.Join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.calls[0].second.vorn40, "");
  EXPECT_EQ(seen.calls[0].second.vorn32, "");
  vorn_helper::OnVornReady(nullptr);  // a library answering with no record
}

TEST_F(VornHelper, ManyThreadsAskWhileAnswersArrive) {
  DovixLibrary& lib = WithLibrary();
  lib.FailRead(1000);
  // Each request gets two answers while eight threads register callbacks and make sync calls at
  // the same time.
  lib.SetAsync(1, 2);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      vorn_helper::IVornHelper helper;
      helper.getVorn([&](const VornData&) { ++answered; });
      helper.getVornSync();
    });
  }
  for (auto& t : threads) t.join();
  lib.Join();
  // Every one of the eight registered callbacks must have run by the time the library has
  // finished.
  EXPECT_GE(answered.load(), 8);
}

// ---- proxies

TEST_F(VornHelper, PersistentSyncAnswersFromTheRegistryWithoutTheLibrary) {
  testing_support::RecordingSink sink;
  // With both stored values present, the proxy answers from them even though no library has been
  // placed.
  base::RegWriteStringAsUser(base::Hive::kCurrentUser, kProductKey, "encrypted_vorn40_0", "stored40");
  base::RegWriteStringAsUser(base::Hive::kCurrentUser, kProductKey, "encrypted_vorn32_0", "stored32");
  vorn_helper::PersistentEncryptedVornHelperProxy proxy;
  const VornData data = proxy.getVornSync();
  EXPECT_EQ(data.vorn40, "stored40");
  EXPECT_EQ(data.vorn32, "stored32");
  Seen seen;
  proxy.getVorn([&](const VornData& d) { seen.Add("a", d); });
  ASSERT_EQ(seen.size(), 1u);  // at once, on this thread
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
  EXPECT_EQ(seen.calls[0].second.vorn32, "stored32");
  // Answering from the registry records no encryption event.
  EXPECT_TRUE(sink.events("devav_sdk_vorn_encryption").empty());
}

TEST_F(VornHelper, PersistentSyncAsksTheHelperWhenAValueIsMissingOrPlanted) {
  DovixLibrary& lib = WithLibrary();
  // An empty value and a value that is not an identifier are both treated as missing.
  for (const char* planted : {"", "not an id"}) {
    testing_support::RecordingSink sink;
    base::RegWriteStringAsUser(base::Hive::kCurrentUser, kProductKey, "encrypted_vorn40_0", "stored40");
    base::RegWriteStringAsUser(base::Hive::kCurrentUser, kProductKey, "encrypted_vorn32_0", planted);
    const VornData data = vorn_helper::PersistentEncryptedVornHelperProxy().getVornSync();
    EXPECT_EQ(data.vorn40, "");
    EXPECT_EQ(data.vorn32, "");
    // The proxy falls back to the helper. The event carries the raw identifiers, and the encrypted
    // forms, empty here, are what gets returned and stored.
    const auto events = sink.events("devav_sdk_vorn_encryption");
    ASSERT_EQ(events.size(), 1u) << planted;
    EXPECT_EQ(events[0].params.at("raw_vorn40"), DOVIX_FIXTURE_FIRST_ID);
    EXPECT_EQ(events[0].params.at("raw_vorn32"), DOVIX_FIXTURE_SECOND_ID);
    EXPECT_EQ(events[0].params.at("encrypted_vorn40"), "");
    EXPECT_EQ(events[0].params.at("encrypted_vorn32"), "");
    // Both registry values are overwritten, including the one that held stored40.
    EXPECT_EQ(Stored("encrypted_vorn40_0"), "");
    EXPECT_EQ(Stored("encrypted_vorn32_0"), "");
  }
  // Across both rounds, the library's count for "a1" is one.
  EXPECT_EQ(lib.Calls("a1"), 1);
}

TEST_F(VornHelper, PersistentAsyncWritesTheCopyAfterTheCallback) {
  DovixLibrary& lib = WithLibrary();
  lib.FailRead(1000);
  lib.SetAsync(10, 1);
  testing_support::RecordingSink sink;
  Seen seen;
  std::string stored_during_callback;
  vorn_helper::PersistentEncryptedVornHelperProxy().getVorn([&](const VornData& d) {
    // Reads the registry from inside the callback to see whether the copy exists yet.
    stored_during_callback = Stored("encrypted_vorn40_0");
    seen.Add("a", d);
  });
  lib.Join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.calls[0].second.vorn40, "");
  EXPECT_EQ(seen.calls[0].second.vorn32, "");
  // The copy was absent while the callback ran and holds the empty encrypted value afterwards, so
  // it is written only after the callback returns.
  EXPECT_EQ(stored_during_callback, "<absent>");
  EXPECT_EQ(Stored("encrypted_vorn40_0"), "");
  EXPECT_EQ(Stored("encrypted_vorn32_0"), "");
  ASSERT_EQ(sink.events("devav_sdk_vorn_encryption").size(), 1u);
  EXPECT_EQ(sink.events("devav_sdk_vorn_encryption")[0].params.at("raw_vorn40"), DOVIX_FIXTURE_FIRST_ID);
}

TEST_F(VornHelper, EncryptedProxyHandsOutTheEncryptedForm) {
  WithLibrary();
  testing_support::RecordingSink sink;
  Seen seen;
  vorn_helper::EncryptedVornHelperProxy().getVorn([&](const VornData& d) { seen.Add("a", d); });
  ASSERT_EQ(seen.size(), 1u);  // "b" already knows the record
  // The caller gets the encrypted form, empty here, while the event carries the raw second
  // identifier.
  EXPECT_EQ(seen.calls[0].second.vorn40, "");
  ASSERT_EQ(sink.events("devav_sdk_vorn_encryption").size(), 1u);
  EXPECT_EQ(sink.events("devav_sdk_vorn_encryption")[0].params.at("raw_vorn32"), DOVIX_FIXTURE_SECOND_ID);
  // An empty callback records nothing, so the event count stays at one.
  vorn_helper::EncryptedVornHelperProxy().getVorn({});
  EXPECT_EQ(sink.events("devav_sdk_vorn_encryption").size(), 1u);
}

}  // namespace
