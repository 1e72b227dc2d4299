// The GTK host's protocol pieces that need no display: the page origin, the call and reply
// texts, the event script, link schemes and the desktop entry of the link handler.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/gtk/gtk_services.hpp"
#include "framework/gtk/page_protocol.hpp"

namespace duz::framework::gtk {
namespace {

TEST(PageOrigin, OnlyOurSchemeAndHostAreOwnPages) {
  struct Case {
    const char* uri;
    bool own;
    const char* path;
  };
  const Case cases[] = {
      {"duz://localhost/index.html", true, "/index.html"},
      {"duz://localhost", true, "/"},
      {"duz://localhost/", true, "/"},
      {"duz://localhost/assets/a.js?v=1#x", true, "/assets/a.js"},
      {"duz://localhost?x", true, "/"},
      {"duz://localhost.evil/index.html", false, "/"},
      {"duz://localhostx/", false, "/"},
      {"duz://other/index.html", false, "/"},
      {"http://localhost/index.html", false, "/"},
      {"DUZ://localhost/index.html", false, "/"},
      {"about:blank", false, "/"},
      {"", false, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_page_uri(c.uri), c.own) << c.uri;
    EXPECT_EQ(request_path(c.uri), c.path) << c.uri;
  }
  EXPECT_EQ(page_uri("index.html"), "duz://localhost/index.html");
  EXPECT_EQ(page_uri("/index.html"), "duz://localhost/index.html");
}

TEST(PageCalls, ParseAndReply) {
  auto call = parse_call(R"({"id":7,"command":"plugin:event|listen","args":{"event":"a","handler":3}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "plugin:event|listen");
  EXPECT_EQ(call->args["handler"], 3);
  auto no_args = parse_call(R"({"id":1,"command":"get_config"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());

  for (const char* bad : {"", "[]", "{\"command\":\"x\"}", "{\"id\":-1,\"command\":\"x\"}", "{\"id\":1}",
                          "{\"id\":1,\"command\":5}", "{not json"}) {
    EXPECT_FALSE(parse_call(bad)) << bad;
  }
  EXPECT_EQ(reply_text(3, json::Json{{"a", 1}}), R"({"id":3,"ok":{"a":1}})");
  EXPECT_EQ(reply_text(4, json::Json(nullptr)), R"({"id":4,"ok":null})");
  EXPECT_EQ(reply_text(5, tl::unexpected(std::string("Command x not found"))), R"({"id":5,"err":"Command x not found"})");
}

TEST(PageEvents, ScriptCarriesNameAndPayloadAsOneQuotedText) {
  std::string script = event_script("recording:state", R"({"recording":true,"note":"a\"b</script>"})");
  EXPECT_EQ(script,
            R"(window.__duzHost&&window.__duzHost.event("{\"event\":\"recording:state\",\"payload\":{\"recording\":true,\"note\":\"a\\\"b</script>\"}}");)");
}

TEST(PageScripts, LabelIsQuotedAndLinkOpeningIsOptional) {
  std::string with = page_world_script("ma\"in", true, false);
  EXPECT_NE(with.find(R"(label: "ma\"in")"), std::string::npos);
  EXPECT_NE(with.find("if (true)"), std::string::npos);
  EXPECT_NE(page_world_script("main", false, false).find("if (false)"), std::string::npos);
  // The host's handler is reached only from the host world's script, in our own top frame.
  std::string host = host_world_script();
  EXPECT_NE(host.find("window.top !== window"), std::string::npos);
  EXPECT_NE(host.find("location.protocol !== \"duz:\""), std::string::npos);
}

TEST(PageScripts, ThePageLearnsWhetherItsViewRendersInSoftware) {
  // Beside the label, on the same frozen object, so that a page reads it before its first frame.
  for (bool software : {true, false}) {
    std::string script = page_world_script("main", false, software);
    EXPECT_NE(script.find(std::string("softwareRendering: ") + (software ? "true" : "false") + ","), std::string::npos)
        << script;
    EXPECT_EQ(script.find("__SOFTWARE_RENDERING__"), std::string::npos);
  }
}

TEST(DeepLinkSchemes, ParsedCaseInsensitively) {
  EXPECT_EQ(url_scheme("velmora-voice://auth?code=1"), "velmora-voice");
  EXPECT_EQ(url_scheme("VELMORA-VOICE://x"), "velmora-voice");
  EXPECT_EQ(url_scheme("mailto:a@b"), "mailto");
  for (const char* bad : {"", "://x", "1abc://x", "velmora voice://x", "/home/user/file", "velmora-voice://a b",
                          "plain-argument"}) {
    EXPECT_FALSE(url_scheme(bad)) << bad;
  }
}

TEST(DeepLinks, StartLinksAndTheOneLinkOfASecondStartBecomeCurrent) {
  GtkDeepLinks links({}, {"velmora-voice"});
  EXPECT_FALSE(links.current());
  links.start_with({"/usr/bin/duzivuroveri", "--flag", "velmora-voice://a", "https://example.com"});
  EXPECT_EQ(links.current(), std::vector<std::string>{"velmora-voice://a"});

  std::vector<std::vector<std::string>> heard;
  links.on_open_url([&](const std::vector<std::string>& urls) { heard.push_back(urls); });
  // Only a second start with exactly one argument, a link of a registered scheme, counts.
  links.second_instance({"/usr/bin/duzivuroveri", "velmora-voice://b", "velmora-voice://c"});
  links.second_instance({"/usr/bin/duzivuroveri", "https://example.com"});
  links.second_instance({"/usr/bin/duzivuroveri"});
  EXPECT_TRUE(heard.empty());
  links.second_instance({"/usr/bin/duzivuroveri", "VELMORA-VOICE://d"});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], std::vector<std::string>{"VELMORA-VOICE://d"});
  EXPECT_EQ(links.current(), std::vector<std::string>{"VELMORA-VOICE://d"});
}

TEST(SchemeHandler, DesktopEntryQuotesTheProgramPath) {
  std::string entry = scheme_handler_entry("DuzivurOveri", "/opt/my \"duz\"/$bin\\x", {"velmora-voice"});
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/velmora-voice;\n"), std::string::npos);
  EXPECT_NE(entry.find(R"(Exec="/opt/my \\"duz\\"/\\$bin\\\\x" %u)"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
}

// A page call's reply handle is a WebKit object of the main thread. A task command answers on
// a worker, which lets go of the call only after answering; the main thread may have sent the
// posted answer by then. The handle must still be released on the main thread.
TEST(PageReply, TaskAnswerIsSentAndReleasedOnTheMainThread) {
  struct Record {
    std::thread::id sent_on;
    std::thread::id released_on;
    std::string text;
  };
  struct FakeReply {
    Record* record;
    void send(const tl::expected<duz::json::Json, std::string>& answer) {
      record->sent_on = std::this_thread::get_id();
      record->text = reply_text(7, answer);
    }
    ~FakeReply() { record->released_on = std::this_thread::get_id(); }
  };
  Record record;
  const auto main_id = std::this_thread::get_id();
  std::mutex m;
  std::vector<std::function<void()>> queue;
  auto responder = std::make_unique<Responder>(reply_on_main(
      std::make_shared<FakeReply>(FakeReply{&record}), [main_id] { return std::this_thread::get_id() == main_id; },
      [&](std::function<void()> work) {
        std::lock_guard lock(m);
        queue.push_back(std::move(work));
        return true;
      }));

  std::promise<void> answered, main_done;
  std::thread worker([&] {
    responder->resolve(duz::json::Json("done"));
    answered.set_value();
    main_done.get_future().wait();
    responder.reset();  // the worker lets go of the call last
  });
  answered.get_future().wait();
  {
    std::lock_guard lock(m);
    for (auto& work : queue) work();
    queue.clear();
  }
  main_done.set_value();
  worker.join();

  EXPECT_EQ(record.text, R"({"id":7,"ok":"done"})");
  EXPECT_EQ(record.sent_on, main_id);
  EXPECT_EQ(record.released_on, main_id);
}

}  // namespace
}  // namespace duz::framework::gtk
