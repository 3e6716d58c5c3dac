// Uploads against a scripted loopback server: the request's bytes, each outcome with its log
// line, status image and reset interval, the clipboard, the recent-uploads list and the held error.
#include <gtest/gtest.h>

#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/Network.h"
#include "tests/unit/daemon/AgentFixture.h"

using namespace agent_testing;
using namespace testing_support;
using platform::NSUserDefaults;

namespace {

class UploadTest : public ::testing::Test {
 protected:
  // An agent whose "Upload Host" is the given text.
  void startAgent(const std::string& host) {
    NSUserDefaults::standardUserDefaults().setObject(host, UploadHostKey);
    controller = std::make_unique<KapshoController>();
  }
  void startAgent(int port) { startAgent("127.0.0.1:" + std::to_string(port)); }
  std::string screenshot(const std::string& name, const std::string& bytes) {
    const std::string path = environment.folder() + "/" + name;
    writeFile(path, bytes);
    return path;
  }
  // Uploads a screenshot and waits for its outcome: the look then, and the reset it armed.
  void expectOutcome(const std::string& path, const std::string& image, double interval) {
    controller->matchPath(path);
    EXPECT_EQ(statusImageName(*controller), "KapshoStatus-Pending");
    EXPECT_FALSE(controller->statusTimer());
    ASSERT_TRUE(spinUntil([&] { return !controller->currentConnection(); }));
    EXPECT_EQ(statusImageName(*controller), image);
    ASSERT_TRUE(controller->statusTimer());
    EXPECT_EQ(controller->statusTimer()->timeInterval(), interval);
  }
  std::optional<std::string> clipboard() {
    return platform::NSPasteboard::generalPasteboard().stringForType(platform::NSStringPboardType);
  }
  void setClipboard(const std::string& text) {
    platform::NSPasteboard::generalPasteboard().declareTypes({platform::NSStringPboardType},
                                                             nullptr);
    platform::NSPasteboard::generalPasteboard().setString(text, platform::NSStringPboardType);
  }
  std::optional<platform::Array> recentImages() {
    return NSUserDefaults::standardUserDefaults().arrayForKey(RecentImageUploadsKey);
  }
  std::string firstMenuTitle() { return controller->statusItem()->menu()->itemArray()[0]->title(); }

  AgentEnvironment environment;
  StderrCapture log;
  std::unique_ptr<KapshoController> controller;
};

std::string expectedBody(const std::string& boundary, const std::string& name,
                         const std::string& file) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"app_upload\"\r\n\r\nUpload" +
         "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary +
         "--\r\n";
}

TEST_F(UploadTest, RedirectPutsTheAddressOnTheClipboardAndInTheList) {
  const std::string address = "http://images.example/i/abc.png";
  ScriptedServer server([&](const ReceivedRequest& request) {
    const bool odd = request.body.find("Injected") != std::string::npos;
    return httpAnswer("302 Found", "Location: " + (odd ? "/i/x" : address) + "\r\n");
  });
  startAgent(server.port());
  const std::string file = std::string("\x89PNG\r\n\x1a\n\0\r\n--KapshoBoundaryX", 28);
  expectOutcome(screenshot("Picture 1.png", file), "KapshoStatus-Finished", 2.0);
  EXPECT_EQ(clipboard(), address);
  EXPECT_NE(log.text().find("Copying URL to clipboard: " + address + "\n"), std::string::npos);

  ASSERT_EQ(server.requests().size(), 1u) << "the address itself is never fetched";
  const ReceivedRequest request = server.requests()[0];
  EXPECT_EQ(request.line(), "POST /app_upload.php HTTP/1.1");
  EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=KapshoBoundaryY");
  EXPECT_EQ(request.body, expectedBody("KapshoBoundaryY", "Picture 1.png", file));
  EXPECT_EQ(request.body.size(), 181 + 3 * 15 + 13 + file.size());

  const auto recent = recentImages();
  ASSERT_TRUE(recent && recent->size() == 1);
  const auto& record = *(*recent)[0].dictionary();
  EXPECT_EQ(*record.at("url").string(), address);
  const auto date = platform::NSDate::dateWithString(*record.at("date").string());
  ASSERT_TRUE(date);
  EXPECT_LT(std::chrono::system_clock::now() - date->timePoint(), std::chrono::seconds(10));
  const auto* submenu = controller->statusItem()->menu()->itemArray()[0]->submenu();
  ASSERT_EQ(submenu->itemArray().size(), 3u);
  EXPECT_EQ(
      std::any_cast<platform::NSURL>(submenu->itemArray()[0]->representedObject()).absoluteString(),
      address);
  EXPECT_FALSE(controller->statusError());

  // A file name cannot break the request; a relative address is kept as it is.
  expectOutcome(screenshot("Picture \"1\"\r\nX-Injected: 1\xC3\xA9.png", ""),
                "KapshoStatus-Finished", 2.0);
  EXPECT_EQ(clipboard(), "/i/x");
  EXPECT_EQ(server.requests().at(1).body,
            expectedBody("KapshoBoundary", "Picture %221%22%0D%0AX-Injected: 1\xC3\xA9.png", ""));
  EXPECT_EQ(server.requests().at(1).header("X-Injected"), "");
}

// The request carries the file as it was read, whatever happens to the file while the request
// goes out: here it shrinks and is written over before the first byte is sent.
TEST_F(UploadTest, TheRequestIsTheFileAsItWasRead) {
  ScriptedServer server(
      [](const ReceivedRequest&) { return httpAnswer("302 Found", "Location: http://x/9\r\n"); });
  startAgent(server.port());
  std::string file(3 * platform::Data::LargeBytes + 7, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 13 % 256);
  const std::string path = screenshot("Picture 9.png", file);
  controller->matchPath(path);
  writeFile(path, "changed");
  ASSERT_TRUE(spinUntil([&] { return !controller->currentConnection(); }));
  EXPECT_EQ(clipboard(), "http://x/9");
  const ReceivedRequest request = server.requests().at(0);
  EXPECT_EQ(request.body, expectedBody("KapshoBoundary", "Picture 9.png", file));
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
}

TEST_F(UploadTest, AnswersThatAreNoUsableRedirectShowTheErrorBriefly) {
  const struct {
    std::string answer, line;
  } cases[] = {
      {httpAnswer("302 Found"), "Upload got invalid 302 response"},
      {httpAnswer("303 See Other", "Location: http://bad host/\r\n"),
       "Upload got invalid 303 response"},
      {httpAnswer("200 OK"), "Upload got 200 response"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const ReceivedRequest&) { return c.answer; });
    startAgent(server.port());
    setClipboard("before");
    expectOutcome(screenshot("Picture 2.png", "png"), "KapshoStatus-Error", 2.0);
    EXPECT_NE(log.text().find(c.line + "\n"), std::string::npos) << c.line;
    EXPECT_FALSE(controller->statusError());
    EXPECT_EQ(firstMenuTitle(), "Recent Images");
    EXPECT_FALSE(recentImages());
    EXPECT_EQ(clipboard(), "before");
  }
}

TEST_F(UploadTest, AFailedExchangeHoldsItsErrorForTheLongerTime) {
  ScriptedServer silent([](const ReceivedRequest&) { return std::nullopt; });
  platform::NSURLConnection::setTimeoutOverrideForTesting(0.3);
  const struct {
    int port;
    platform::NSURLErrorCode code;
  } cases[] = {{freeLocalPort(), platform::NSURLErrorCannotConnectToHost},
               {silent.port(), platform::NSURLErrorTimedOut}};
  for (const auto& c : cases) {
    startAgent(c.port);
    expectOutcome(screenshot("Picture 3.png", "png"), "KapshoStatus-Error", 5.0);
    ASSERT_TRUE(controller->statusError());
    EXPECT_EQ(controller->statusError()->code(), c.code);
    const std::string description = controller->statusError()->localizedDescription();
    EXPECT_NE(log.text().find("Upload failed: " + description + "\n"), std::string::npos);
    const auto& menu = *controller->statusItem()->menu();
    EXPECT_EQ(firstMenuTitle(), "Error: " + description);
    EXPECT_FALSE(menu.isItemEnabled(*menu.itemArray()[0]));
    EXPECT_TRUE(menu.itemArray()[1]->isSeparatorItem());
  }
  platform::NSURLConnection::setTimeoutOverrideForTesting(std::nullopt);
}

TEST_F(UploadTest, ANewerUploadReplacesTheOneInFlight) {
  ScriptedServer server([&](const ReceivedRequest& request) -> std::optional<std::string> {
    if (request.body.find("Picture 5.png") != std::string::npos) return std::nullopt;
    return httpAnswer("302 Found", "Location: http://x/6\r\n");
  });
  startAgent(server.port());
  controller->matchPath(screenshot("Picture 5.png", "first"));
  const auto first = controller->currentConnection();
  ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));

  // A file that cannot be read leaves the upload in flight alone.
  controller->matchPath(environment.folder() + "/Picture 404.png");
  EXPECT_NE(log.text().find("Couldn't read file: " + environment.folder() + "/Picture 404.png\n"),
            std::string::npos);
  EXPECT_EQ(controller->currentConnection(), first);
  EXPECT_EQ(statusImageName(*controller), "KapshoStatus-Pending");

  controller->matchPath(screenshot("Picture 6.png", "second"));
  const auto second = controller->currentConnection();
  ASSERT_TRUE(second && second != first);

  // Late events of the replaced exchange decide nothing.
  const auto request = platform::NSMutableURLRequest::requestWithURL(
      *platform::NSURL::URLWithString("http://x/"), platform::NSURLRequestReloadIgnoringCacheData,
      60);
  const platform::NSHTTPURLResponse redirect(302, {{"Location", "http://x/5"}}), ok(200, {});
  EXPECT_FALSE(controller->connectionWillSendRequest(*first, request, &redirect));
  controller->connectionDidReceiveResponse(*first, ok);
  controller->connectionDidFailWithError(*first,
                                         platform::NSError("NSURLErrorDomain", -1004, "no"));
  EXPECT_EQ(controller->currentConnection(), second);
  EXPECT_EQ(statusImageName(*controller), "KapshoStatus-Pending");
  EXPECT_FALSE(controller->statusError());

  ASSERT_TRUE(spinUntil([&] { return !controller->currentConnection(); }));
  EXPECT_EQ(clipboard(), "http://x/6");
  EXPECT_EQ(recentImages()->size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// Credentials of the origin go as Basic authorization and nowhere else, even when the server puts
// them into the address it answers with.
TEST_F(UploadTest, AnHttpsOriginWithCredentials) {
  TestCertificates certificates;
  ScriptedServer server(
      [&](const ReceivedRequest& request) {
        return httpAnswer("302 Found", "location: https://kapsho:s3cret@127.0.0.1/i/" +
                                           std::to_string(request.body.size()) + "\r\n");
      },
      certificates.certificate(), certificates.key());
  const std::string origin = "https://kapsho:s3cret@127.0.0.1:" + std::to_string(server.port());
  {
    ScopedEnv trusted("SSL_CERT_FILE", certificates.authority());
    startAgent(origin + "/");
    expectOutcome(screenshot("Picture 7.png", "png"), "KapshoStatus-Finished", 2.0);
  }
  const ReceivedRequest request = server.requests().at(0);
  EXPECT_EQ(request.line(), "POST /app_upload.php HTTP/1.1");
  EXPECT_EQ(request.header("Authorization"), "Basic a2Fwc2hvOnMzY3JldA==");
  EXPECT_EQ(clipboard(), "https://127.0.0.1/i/" + std::to_string(request.body.size()));

  // Without the test authority the certificate does not verify: a failure, never plain http.
  expectOutcome(screenshot("Picture 8.png", "png"), "KapshoStatus-Error", 5.0);
  EXPECT_NE(log.text().find("Upload failed: The certificate for this server is invalid: unable to "
                            "get local issuer certificate.\n"),
            std::string::npos);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
  EXPECT_EQ(platform::Value(*recentImages()).description().find("s3cret"), std::string::npos);
}

TEST_F(UploadTest, TheListKeepsTheTenNewestRecords) {
  startAgent(freeLocalPort());
  auto records = [](size_t count) {
    platform::Array list;
    for (size_t i = 0; i < count; ++i)
      list.emplace_back(uploadRecord("http://x/" + std::to_string(i), "2008-03-14 15:09:26 -0700"));
    return list;
  };
  const struct {
    std::optional<platform::Value> stored;
    size_t length;
  } cases[] = {{std::nullopt, 1},
               {records(9), 10},
               {records(10), 10},
               {records(15), 10},
               {platform::Value("not a list"), 1}};
  for (const auto& c : cases) {
    if (c.stored)
      NSUserDefaults::standardUserDefaults().setObject(*c.stored, RecentImageUploadsKey);
    else
      NSUserDefaults::standardUserDefaults().removeObjectForKey(RecentImageUploadsKey);
    controller->finishedUpload(*platform::NSURL::URLWithString("http://new/"));
    const auto list = recentImages();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), c.length);
    EXPECT_EQ(*(*list)[0].dictionary()->at("url").string(), "http://new/");
    if (c.length == 10) {
      EXPECT_EQ(*(*list)[9].dictionary()->at("url").string(), "http://x/8");
    }
    EXPECT_EQ(clipboard(), "http://new/");
  }
}

}  // namespace
