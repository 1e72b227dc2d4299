// The local model commands of the test build against a loopback model repository: a download
// streams its progress to the pages and lands in the data home, the list follows, and a delete
// removes the file; a delete during a download cancels it and leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "bridge_client.hpp"
#include "fakes/peers/http_peer.hpp"

namespace duz::testing {
namespace {

namespace fs = std::filesystem;

// The download call blocks until the file is stored, so the answer, the file, the recorded events,
// the list and the diagnostics can then be checked in turn without waiting for a transfer.
TEST(LocalModelsBridge, DownloadListDelete) {
  fakes::FakeHttpPeer repository;
  // The two chunks add up to 300 * 1024 + 100 * 1024 = 409600 bytes, the total that the progress
  // events and the file size are checked against below.
  repository.set_reply("GET", "/models/ggml-tiny.en.bin",
                       fakes::Reply::streamed({std::string(300 * 1024, 'g'), std::string(100 * 1024, 'h')}));
  ChildOptions options;
  options.env["DUZIVUROVERI_TEST_MODEL_BASE_URL"] = repository.base_url() + "/models/";
  auto started = BridgeClient::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& child = **started;

  auto answer = child.invoke("download_local_model", "dashboard", Json{{"modelId", "tiny.en"}});
  ASSERT_TRUE(answer) << answer.error();
  const fs::path file = child.root() / "data" / DUZ_IDENTIFIER / "models" / "ggml-tiny.en.bin";
  // The size_mb of 75 does not follow the 409600 bytes served here, so it is not measured from the
  // stored file.
  EXPECT_EQ(*answer, (Json{{"id", "tiny.en"}, {"label", "Tiny (English)"}, {"filename", "ggml-tiny.en.bin"},
                           {"size_mb", 75}, {"downloaded", true}, {"path", file.string()}}));
  EXPECT_EQ(fs::file_size(file), 400u * 1024u);
  auto first = child.wait_event("local-model:download-progress");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, (Json{{"model_id", "tiny.en"}, {"downloaded_bytes", 0}, {"total_bytes", 409600},
                                  {"percent", 0.0}, {"status", "downloading"}}));
  std::vector<Json> progress;
  for (const auto& e : child.events()) {
    if (e.name == "local-model:download-progress") progress.push_back(e.payload);
  }
  // The first and last events are pinned to 0 and 409600 bytes; a minimum of three requires at
  // least one report between them without fixing how many.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), (Json{{"model_id", "tiny.en"}, {"downloaded_bytes", 409600}, {"total_bytes", 409600},
                                   {"percent", 100.0}, {"status", "complete"}}));

  auto listed = child.invoke("list_local_models", "main");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 6u);
  EXPECT_EQ((*listed)[0]["downloaded"], true);
  EXPECT_EQ((*listed)[1]["downloaded"], false);
  auto diagnostics = child.invoke("get_diagnostics", "dashboard");
  ASSERT_TRUE(diagnostics) << diagnostics.error();
  EXPECT_EQ(diagnostics->at("platform"), "linux");
  EXPECT_EQ(diagnostics->at("local_model"), "base.en");
  // Diagnostics speak of the selected model, base.en, so this stays false although tiny.en is on
  // disk.
  EXPECT_EQ(diagnostics->at("local_model_downloaded"), false);

  EXPECT_EQ(child.invoke("delete_local_model", "dashboard", Json{{"modelId", "tiny.en"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(file));
  // Model ids are matched with case, so a capital T is enough to make the id unknown.
  EXPECT_EQ(child.invoke("download_local_model", "dashboard", Json{{"modelId", "Tiny.en"}}).error(),
            "Unknown local model 'Tiny.en'");
  EXPECT_EQ(child.stop(), 0);
}

TEST(LocalModelsBridge, ADeleteDuringADownloadCancelsItAndLeavesNoFile) {
  using namespace std::chrono_literals;
  fakes::FakeHttpPeer repository;
  // About three seconds of body, if nothing stops it.
  repository.set_reply("GET", "/models/ggml-tiny.en.bin",
                       fakes::Reply::streamed(std::vector<std::string>(300, std::string(8 * 1024, 'g')), 10ms));
  ChildOptions options;
  options.env["DUZIVUROVERI_TEST_MODEL_BASE_URL"] = repository.base_url() + "/models/";
  auto started = BridgeClient::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& child = **started;

  // The call blocks until the download ends, so it runs on its own thread while this one sends the
  // delete. The future is declared after the child and so destroyed first; its destructor waits
  // for the thread, which keeps the captured child alive even when an assertion returns early.
  auto download = std::async(std::launch::async, [&] {
    return child.invoke("download_local_model", "dashboard", Json{{"modelId", "tiny.en"}});
  });
  // Without this wait the delete could arrive before the download had begun and find nothing to
  // cancel.
  ASSERT_TRUE(child.wait_event("local-model:download-progress")) << "the download is under way";
  EXPECT_EQ(child.invoke("delete_local_model", "dashboard", Json{{"modelId", "tiny.en"}}), Json(nullptr));
  // The full body takes about 300 * 10 ms = 3 s, so being ready within 5 s does not prove a
  // cancellation; the error answer below does.
  ASSERT_EQ(download.wait_for(5s), std::future_status::ready);
  auto answer = download.get();
  ASSERT_FALSE(answer) << "the download went on to " << answer->dump();
  EXPECT_EQ(answer.error(), "Model download cancelled: Tiny (English) was deleted");

  const fs::path models = child.root() / "data" / DUZ_IDENTIFIER / "models";
  // The folder itself has to remain, because is_empty throws on a path that does not exist.
  EXPECT_TRUE(fs::is_empty(models)) << "neither the model nor its partial file";
  auto listed = child.invoke("list_local_models", "main");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[0]["downloaded"], false);
  // A cancelled download reports no closing status to the pages: they learn of it from the failed
  // answer, not from an event.
  for (const auto& e : child.events()) {
    if (e.name == "local-model:download-progress") {
      EXPECT_EQ(e.payload["status"], "downloading");
    }
  }
  EXPECT_EQ(child.stop(), 0);
}

}  // namespace
}  // namespace duz::testing
