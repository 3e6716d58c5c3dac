// Uploads against a scripted loopback server: the request's bytes, each outcome with its log line,
// status image and reset interval, the clipboard, the recent-uploads list and the held error; the
// status item's states and timers, and the notification that shows or hides it.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/constants.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/StatusItemQt.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/Desktop.h"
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
  std::string screenshot(const std::string& name, const std::string& bytes) {
    writeFile(environment.folder() + "/" + name, bytes);
    return environment.folder() + "/" + name;
  }
  // Waits for the outcome of the upload just begun: the look then, and the reset it armed.
  void expectOutcome(const std::string& image, double interval) {
    EXPECT_EQ(statusImageName(*controller), "KapshoStatus-Pending");
    ASSERT_TRUE(spinUntil([&] { return !controller->currentConnection(); }));
    EXPECT_EQ(statusImageName(*controller), image);
    ASSERT_TRUE(controller->statusTimer());
    EXPECT_EQ(controller->statusTimer()->timeInterval(), interval);
  }
  std::optional<std::string> clipboard() {
    return platform::NSPasteboard::generalPasteboard().stringForType(platform::NSStringPboardType);
  }
  std::optional<platform::Array> recentImages() {
    return NSUserDefaults::standardUserDefaults().arrayForKey(RecentImageUploadsKey);
  }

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

// One agent, one server answering by the file's name. The request carries the file as it was
// read, whatever happens to the file while the request goes out; answers that are no usable
// redirect show the error for the short time and are not recorded; the list keeps the ten newest
// records and replaces what is not a list; a newer upload replaces the one in flight.
TEST_F(UploadTest, EachAnswerDecidesTheOutcomeOfTheUploadInFlight) {
  const std::string address = "http://images.example/i/abc.png";
  ScriptedServer server([&](const ReceivedRequest& request) -> std::optional<std::string> {
    const auto has = [&](const char* text) { return request.body.find(text) != std::string::npos; };
    if (has("Picture 5.png")) return std::nullopt;
    if (has("Picture 302.png")) return httpAnswer("302 Found");
    if (has("Picture 303.png"))
      return httpAnswer("303 See Other", "Location: http://bad host/\r\n");
    if (has("Picture 200.png")) return httpAnswer("200 OK");
    return httpAnswer("302 Found", "Location: " + (has("Injected") ? "/i/x" : address) + "\r\n");
  });
  startAgent("127.0.0.1:" + std::to_string(server.port()));
  for (const auto& [code, line] :
       std::map<std::string, std::string>{{"200", "Upload got 200 response"},
                                          {"302", "Upload got invalid 302 response"},
                                          {"303", "Upload got invalid 303 response"}}) {
    SCOPED_TRACE(code);
    controller->matchPath(screenshot("Picture " + code + ".png", "png"));
    ASSERT_NO_FATAL_FAILURE(expectOutcome("KapshoStatus-Error", 2.0));
    EXPECT_NE(log.text().find(line + "\n"), std::string::npos) << log.text();
  }
  EXPECT_FALSE(recentImages());

  // A full list: the new record pushes out the oldest.
  platform::Array stored;
  for (int i = 0; i < 10; ++i)
    stored.emplace_back(platform::Dictionary{{"url", "http://x/" + std::to_string(i)}});
  NSUserDefaults::standardUserDefaults().setObject(stored, RecentImageUploadsKey);
  std::string file("\x89PNG\r\n\x1a\n\0\r\n--KapshoBoundaryX", 28);
  while (file.size() < 3 * platform::Data::LargeBytes + 7) file += char(file.size() * 13 % 256);
  // A collision extends the boundary, and the longer one can collide again, up to the last byte.
  file += "\r\n--KapshoBoundaryY";
  const std::string path = screenshot("Picture 1.png", file);
  controller->matchPath(path);
  writeFile(path, "changed");
  ASSERT_NO_FATAL_FAILURE(expectOutcome("KapshoStatus-Finished", 2.0));
  EXPECT_EQ(clipboard(), address);
  ASSERT_EQ(server.requests().size(), 4u) << "the address itself is never fetched";
  const std::string body = expectedBody("KapshoBoundaryYX", "Picture 1.png", file);
  EXPECT_EQ(server.requests()[3].body, body);
  EXPECT_EQ(
      server.requests()[3].head,
      "POST /app_upload.php HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) +
          "\r\nContent-Type: multipart/form-data; boundary=KapshoBoundaryYX\r\nHost: "
          "127.0.0.1:" +
          std::to_string(server.port()) + "\r\nUser-Agent: cpp-httplib/0.11.4\r\n");
  const auto recent = recentImages();
  ASSERT_EQ(recent ? recent->size() : 0, 10u);
  EXPECT_EQ(*recent->back().dictionary()->at("url").string(), "http://x/8");
  EXPECT_EQ(*recent->front().dictionary()->at("url").string(), address);
  EXPECT_TRUE(platform::NSDate::dateWithString(*recent->front().dictionary()->at("date").string()));
  const auto* submenu = controller->statusItem()->menu()->itemArray()[0]->submenu();
  EXPECT_EQ(submenu->itemArray().size(), 12u) << "the menu lists the new record";

  // A file name cannot break the request; a relative address is kept as it is.
  NSUserDefaults::standardUserDefaults().setObject("not a list", RecentImageUploadsKey);
  controller->matchPath(screenshot("Picture \"1\"\r\nX-Injected: 1\xC3\xA9.png", ""));
  ASSERT_NO_FATAL_FAILURE(expectOutcome("KapshoStatus-Finished", 2.0));
  EXPECT_EQ(clipboard(), "/i/x");
  EXPECT_EQ(server.requests().at(4).body,
            expectedBody("KapshoBoundary", "Picture %221%22%0D%0AX-Injected: 1\xC3\xA9.png", ""));
  EXPECT_EQ(recentImages()->size(), 1u);

  controller->matchPath(screenshot("Picture 5.png", "first"));
  const auto first = controller->currentConnection();
  ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 6; }));
  // A file that cannot be read leaves the upload in flight alone.
  const std::string missing = environment.folder() + "/Picture 404.png";
  controller->matchPath(missing);
  EXPECT_NE(log.text().find("Couldn't read file: " + missing + "\n"), std::string::npos);
  EXPECT_EQ(controller->currentConnection(), first);
  controller->matchPath(screenshot("Picture 6.png", "second"));
  const auto second = controller->currentConnection();
  // Late events of the replaced exchange decide nothing.
  controller->connectionDidReceiveResponse(*first, platform::NSHTTPURLResponse(200, {}));
  controller->connectionDidFailWithError(*first,
                                         platform::NSError("NSURLErrorDomain", -1004, "no"));
  EXPECT_EQ(controller->currentConnection(), second);
  EXPECT_TRUE(spinUntil([&] { return server.closedByClient(5); })) << "the first is cancelled";
  ASSERT_TRUE(spinUntil([&] { return !controller->currentConnection(); }));
  EXPECT_EQ(clipboard(), address);
}

// The descriptors this process holds open.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The count once it has held still over ten turns of the event loop: a cancelled exchange's
// thread lets go of its descriptors a moment after the server sees the connection closed.
size_t settledDescriptors() {
  size_t count = openDescriptors();
  int unchanged = 0;
  spinUntil([&] {
    const size_t now = openDescriptors();
    unchanged = now == count ? unchanged + 1 : 0;
    count = now;
    return unchanged >= 10;
  });
  return count;
}

// The controller's going gives back all it holds: the upload in flight is cancelled (its server
// sees the connection closed), the reset timer is invalidated, and no descriptor stays open. A
// first agent's life brings up what lives as long as the process.
TEST_F(UploadTest, TheTeardownCancelsTheUploadStopsTheTimerAndClosesEveryDescriptor) {
  ScriptedServer server([](const ReceivedRequest&) { return std::optional<std::string>(); });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  startAgent(host);
  controller->matchPath(screenshot("Picture 1.png", "bytes"));
  ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));
  controller.reset();
  ASSERT_TRUE(spinUntil([&] { return server.closedByClient(0); }));
  const size_t before = settledDescriptors();

  startAgent(host);
  controller->matchPath(screenshot("Picture 2.png", "bytes"));
  ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 2; }));
  controller->showStatus(StatusItemFinished, StatusItemDefaultTimeout);
  const auto timer = controller->statusTimer();
  ASSERT_TRUE(timer && timer->isValid());
  controller.reset();
  EXPECT_FALSE(timer->isValid()) << "the reset timer outlived the controller";
  EXPECT_TRUE(spinUntil([&] { return server.closedByClient(1); })) << "the upload went on";
  // At most the server's end of the second connection is still open: it may close it as soon as
  // it sees the client go.
  EXPECT_TRUE(spinUntil([&] { return openDescriptors() <= before + 1; }))
      << static_cast<long>(openDescriptors()) - static_cast<long>(before)
      << " more descriptors open than before the second agent";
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
  {
    ScopedEnv trusted("SSL_CERT_FILE", certificates.authority());
    startAgent("https://kapsho:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/");
    controller->matchPath(screenshot("Picture 7.png", "png"));
    ASSERT_NO_FATAL_FAILURE(expectOutcome("KapshoStatus-Finished", 2.0));
  }
  const ReceivedRequest request = server.requests().at(0);
  EXPECT_EQ(request.line(), "POST /app_upload.php HTTP/1.1");
  EXPECT_EQ(request.header("Authorization"), "Basic a2Fwc2hvOnMzY3JldA==");
  EXPECT_EQ(clipboard(), "https://127.0.0.1/i/" + std::to_string(request.body.size()));

  // Without the test authority the certificate does not verify: a failure, never plain http.
  controller->matchPath(screenshot("Picture 8.png", "png"));
  ASSERT_NO_FATAL_FAILURE(expectOutcome("KapshoStatus-Error", 5.0));
  EXPECT_EQ(controller->statusItem()->menu()->itemArray()[0]->title(),
            "Error: The certificate for this server is invalid: unable to get local issuer "
            "certificate.");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
  EXPECT_EQ(platform::Value(*recentImages()).description().find("s3cret"), std::string::npos);
}

// A recorded address opens only as a web address: a relative one against the upload endpoint,
// without the agent's credentials; any other scheme is not opened, and says so.
TEST_F(UploadTest, ARecentUploadOpensOnlyAsAWebAddress) {
  TempDir bin;
  writeFile(bin.file("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.urls\"\n");
  std::filesystem::permissions(bin.file("xdg-open"), std::filesystem::perms::owner_all);
  const ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
  startAgent("https://kapsho:s3cret@127.0.0.1:9");
  const std::pair<std::string, std::string> records[] = {
      {"http://images.example/i/a.png", "http://images.example/i/a.png"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"/i/c.png", "https://127.0.0.1:9/i/c.png"},
      {"HTTPS://images.example/i/b.png", "HTTPS://images.example/i/b.png"},
      {"d.png", "https://127.0.0.1:9/d.png"},
      {"../e.png", "https://127.0.0.1:9/e.png"},
  };
  std::string opened;
  for (const auto& [text, address] : records) {
    SCOPED_TRACE(text);
    controller->openImage(*platform::NSURL::URLWithString(text));
    if (address.empty()) {
      EXPECT_NE(
          log.text().find("] Not opening " + text + ": only http and https addresses are opened\n"),
          std::string::npos);
      continue;
    }
    opened += address + "\n";
    EXPECT_TRUE(waitUntil([&] { return readFile(bin.file("xdg-open.urls")) == opened; }))
        << readFile(bin.file("xdg-open.urls")).value_or("nothing opened");
  }
}

class StatusMenuTest : public ::testing::Test {
 protected:
  const platform::NSMenu& menu() { return *controller.statusItem()->menu(); }
  void showItem(bool show) {
    NSUserDefaults::standardUserDefaults().setBool(show, HasStatusItemKey);
    controller.updateStatusItem();
  }

  AgentEnvironment environment;
  KapshoController controller;
};

// An image as the item shows it: its registered name, the resource it was read from, its size.
std::string look(const std::shared_ptr<platform::NSImage>& image) {
  if (!image) return "none";
  return image->name() + " from " + image->path().substr(image->path().rfind('/') + 1) + " at " +
         std::to_string(static_cast<int>(image->size().width)) + "x" +
         std::to_string(static_cast<int>(image->size().height));
}

// The menu as a person reads it: entries separated by '|', "-" for a separator, " (off)" after
// one that cannot be chosen, a submenu's entries in brackets after its entry.
std::string shown(const platform::NSMenu& menu) {
  std::string text;
  for (const auto& item : menu.itemArray()) {
    text += text.empty() ? "" : "|";
    text += item->isSeparatorItem() ? "-" : item->title();
    if (!item->isSeparatorItem() && !menu.isItemEnabled(*item)) text += " (off)";
    if (item->submenu()) text += "[" + shown(*item->submenu()) + "]";
  }
  return text;
}

// Each state has its own picture, and the item shows the inverted one while its menu is open.
// The error line leads the menu while the error is held: the reset takes it away, a newer state
// before the reset does not.
TEST_F(StatusMenuTest, StatesTheirLooksTimersAndTheHeldErrorInTheMenu) {
  auto& item = dynamic_cast<platform::QtStatusItem&>(*controller.statusItem());
  EXPECT_EQ(std::tuple(look(item.image()), look(item.alternateImage()), item.highlightMode()),
            std::tuple("KapshoStatus from KapshoStatus.png at 20x20",
                       "KapshoStatus-Inverted from KapshoStatus-Inverted.png at 20x20", true));
  for (const auto& [state, shownLook] :
       {std::pair{StatusItemPending, "KapshoStatus-Pending from KapshoStatus-Pending.png at 20x20"},
        {StatusItemError, "KapshoStatus-Error from KapshoStatus-Error.png at 20x20"},
        {StatusItemFinished, "KapshoStatus-Finished from KapshoStatus-Finished.png at 20x20"}}) {
    SCOPED_TRACE(state);
    controller.showStatus(state, 0.0);
    EXPECT_EQ(look(item.image()), shownLook);
    EXPECT_FALSE(controller.statusTimer()) << "no time-out, no reset";
  }
  controller.showStatus(StatusItemError, 0.05);
  const auto first = controller.statusTimer();
  controller.showStatus(StatusItemFinished, 0.1);
  EXPECT_FALSE(first->isValid()) << "only the last state's timer can fire";
  EXPECT_EQ(controller.statusTimer()->timeInterval(), 0.1);

  NSUserDefaults::standardUserDefaults().setObject(
      platform::Array{platform::Dictionary{{"url", "http://x/new"}},
                      platform::Dictionary{{"url", "http://x/old"}}},
      RecentImageUploadsKey);
  controller.setStatusError(platform::NSError("NSURLErrorDomain", -1004, "Could not connect"));
  EXPECT_EQ(shown(menu()),
            "Error: Could not connect (off)|-|Recent Images[http://x/new|http://x/old|-|Clear "
            "Recent Images]|-|Quit Kapsho");
  ASSERT_TRUE(spinUntil([&] { return statusImageName(controller) == "KapshoStatus"; }));
  EXPECT_FALSE(controller.statusTimer());
  EXPECT_EQ(shown(menu()),
            "Recent Images[http://x/new|http://x/old|-|Clear Recent Images]|-|Quit Kapsho");

  // Shown already, the item stays the one it is; hidden, it takes no state; shown again, it is
  // idle with the error held meanwhile.
  const auto shownItem = controller.statusItem();
  showItem(true);
  EXPECT_EQ(controller.statusItem(), shownItem);
  showItem(false);
  EXPECT_FALSE(controller.statusItem());
  controller.showStatus(StatusItemError, 0.0);
  controller.setStatusError(platform::NSError("d", 1, "gone"));
  showItem(true);
  EXPECT_EQ(statusImageName(controller), "KapshoStatus");
  EXPECT_EQ(shown(menu()),
            "Error: gone (off)|-|Recent Images[http://x/new|http://x/old|-|Clear "
            "Recent Images]|-|Quit Kapsho");
}

// Through a session bus of its own (other tests' agents would hear it on a shared one): a
// controller torn down hears nothing more, so the item stays as registered.
TEST(VisibilityNotification, OnlyALiveControllerHearsIt) {
  testing_support::PrivateBus bus;
  AgentEnvironment environment;
  KapshoController();
  auto& center = platform::NSDistributedNotificationCenter::defaultCenter();
  bool heard = false;
  center.addObserver(
      &heard, [&](const platform::NSNotification&) { heard = true; },
      ShowStatusItemNotificationName, std::nullopt);
  center.postNotificationName(ShowStatusItemNotificationName, "", std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return heard; }));
  EXPECT_TRUE(NSUserDefaults::standardUserDefaults().boolForKey(HasStatusItemKey));
  center.removeObserver(&heard);
}

}  // namespace
