// What reaches the main thread's event loop: URL connections' events, notifications from other
// processes, timers held back while a menu is tracked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <list>

#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/URLConnection.h"
#include "tests/support/Desktop.h"
#include "tests/support/Network.h"
#include "tests/unit/platform/foundation/EventLoop.h"

using namespace platform;
using namespace platform_tests;
using namespace testing_support;
using Events = std::vector<std::string>;
using Environment = std::vector<std::pair<std::string, std::string>>;

namespace {

// Answers by path: what the tests below ask of a server.
std::optional<std::string> routes(const ReceivedRequest& r) {
  const std::string line = r.line();
  const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  if (path == "/echo")
    return httpAnswer("201 Created", "", line + "\n" + r.header("Authorization") + "\n" + r.body);
  if (path == "/relative") return httpAnswer("302 Found", "Location: /img/rel.png\r\n", "moved");
  if (path == "/hangup") return "";
  if (path == "/silent") return std::nullopt;
  // 100 header fields: with the status line and the framing fields, more than a client reads.
  std::string fields;
  for (int i = 0; i < 100; ++i) fields += "X-Field-" + std::to_string(i) + ": 1\r\n";
  if (path == "/many") return httpAnswer("200 OK", fields);
  if (path == "/long") return httpAnswer("200 OK", "X-Long: " + std::string(70000, 'x') + "\r\n");
  return httpAnswer("200 OK", "", "done");
}

class Recorder : public NSURLConnectionDelegate {
 public:
  std::optional<NSMutableURLRequest> connectionWillSendRequest(
      NSURLConnection&, const NSMutableURLRequest& request,
      const NSHTTPURLResponse* redirect) override {
    if (redirect) note("redirect " + std::to_string(redirect->statusCode()));
    note("will " + request.HTTPMethod() + " " + request.URL().absoluteString());
    return !redirect || follow ? std::optional(request) : std::nullopt;
  }
  void connectionDidReceiveResponse(NSURLConnection&, const NSHTTPURLResponse& r) override {
    note("response " + std::to_string(r.statusCode()));
  }
  void connectionDidReceiveData(NSURLConnection&, const Data& data) override {
    if (events.back() != "data") note("data");
    body.append(data.begin(), data.end());
  }
  void connectionDidFailWithError(NSURLConnection&, const NSError& e) override {
    note("fail " + std::to_string(e.code()));
  }
  void note(const std::string& event) {
    EXPECT_TRUE(isMainThread()) << event;
    events.push_back(event);
  }

  Events events;
  std::string body;
  bool follow = false;
};

// Starts a POST of the body as an upload sends it.
std::shared_ptr<NSURLConnection> start(const std::string& url, Recorder& delegate,
                                       const std::string& body = "x") {
  offscreenApplication();
  auto request = NSMutableURLRequest::requestWithURL(*NSURL::URLWithString(url),
                                                     NSURLRequestReloadIgnoringCacheData, 60.0);
  request.setHTTPMethod("POST");
  request.setHTTPBody(Data(body.begin(), body.end()));
  return NSURLConnection::connectionWithRequest(request, &delegate);
}

NSDistributedNotificationCenter::Selector recordInto(std::vector<NSNotification>& heard) {
  return [&heard](const NSNotification& n) {
    EXPECT_TRUE(isMainThread());
    heard.push_back(n);
  };
}

// Credentials in the URL go as Basic authorization; https trusts what SSL_CERT_FILE names;
// proxies come from the environment as curl reads it. A POST redirected by 302 goes on as a GET,
// and only when the delegate follows. A server that hangs up without an answer is a lost
// connection, not a time-out; a hostile one cannot make the client hold a header without end; a
// proxy that cannot be used is no reason to go direct. Once cancelled or let go, a connection
// tells its delegate nothing more.
TEST(URLConnection, UploadsThroughTlsAndProxiesAndEachFailureHasItsCode) {
  TestCertificates certificates;
  ScriptedServer plain(routes), secure(routes, certificates.certificate(), certificates.key());
  ScriptedServer misnamed(routes, certificates.certificate("other"), certificates.key("other"));
  TunnelProxy proxy;
  ScopedEnv trusted("SSL_CERT_FILE", certificates.authority());
  Recorder early, waiting, refusing, following;
  following.follow = true;
  auto refused = start(plain.url("/relative"), refusing);
  auto followed = start(plain.url("/relative"), following);
  ASSERT_TRUE(spinUntil([&] { return following.events.size() == 5; }));
  // Only the connections to be cancelled and the one that times out wait less than the default.
  NSURLConnection::setTimeoutOverrideForTesting(0.3);
  auto unsent = start(plain.url("/silent"), early);
  unsent->cancel();
  auto cancelled = start(plain.url("/silent"), waiting);
  ASSERT_TRUE(spinUntil([&] { return plain.requests().back().line() == "POST /silent HTTP/1.1"; }));
  cancelled.reset();  // as the agent lets go of a connection

  const std::string p = proxy.url().insert(7, "proxy%20user:pw@");
  const std::string http = plain.url("/echo"), https = secure.url("/echo");
  const std::string local = "http://localhost:" + std::to_string(plain.port()) + "/echo";
  // Longer than an answer's header may be, and with more lines: the cap ends with the header.
  const std::string body = std::string("\r\n\0\xff", 4) + std::string(70000, '\n');
  // The code each fails with, or 0 when the echo comes back; the time-out comes after the
  // cancelled ones would have.
  const std::tuple<int, std::string, Environment, bool> cases[] = {
      {NSURLErrorTimedOut, plain.url("/silent"), {}, false},
      {NSURLErrorNetworkConnectionLost, plain.url("/hangup"), {}, false},
      {NSURLErrorBadServerResponse, plain.url("/many"), {}, false},
      {NSURLErrorBadServerResponse, plain.url("/long"), {}, false},
      {NSURLErrorServerCertificateUntrusted, https, {{"SSL_CERT_FILE", "/none"}}, false},
      {NSURLErrorServerCertificateUntrusted, misnamed.url("/echo"), {}, false},
      {NSURLErrorUnsupportedURL, http, {{"http_proxy", "socks5://127.0.0.1:1"}}, false},
      {0, https, {{"https_proxy", p}, {"no_proxy", "*"}}, false},
      {0, http, {{"HTTP_PROXY", p}, {"https_proxy", p}}, false},
      {0, http, {{"http_proxy", p}}, true},
      {0, https, {{"HTTPS_PROXY", p}}, true},
      {0, http, {{"ALL_PROXY", p}, {"no_proxy", ""}}, true},
      {0, http, {{"http_proxy", p}, {"NO_PROXY", "example.org, 127.0.0.1"}}, false},
      {0, http, {{"http_proxy", p}, {"no_proxy", "127.0.0.0/31"}}, false},
      {0, local, {{"http_proxy", p}, {"no_proxy", "host,127.0.0.1"}}, true},
      {0, local, {{"http_proxy", p}, {"no_proxy", ".LocalHost"}}, false},
      {0,
       http,
       {{"http_proxy", p}, {"no_proxy", "127.0.0.2,127.0.0.2/31,.0.0.1,10.0.0.0/8"}},
       true}};
  for (const auto& [code, url, environment, proxied] : cases) {
    std::list<ScopedEnv> set;
    for (const auto& [name, value] : environment) set.emplace_back(name, value);
    if (code != NSURLErrorTimedOut) NSURLConnection::setTimeoutOverrideForTesting(std::nullopt);
    const size_t before = proxy.requests().size();
    const std::string withToken = std::string(url).insert(url.find("://") + 3, "user:tok%40en@");
    Recorder echo;
    auto connection = start(withToken, echo, code ? "x" : body);
    ASSERT_TRUE(spinUntil([&] {
      return code ? echo.events.size() == 2 : echo.body.ends_with(body);
    })) << url;
    Events expected{"will POST " + withToken, "response 201", "data"};
    if (code) expected = {"will POST " + withToken, "fail " + std::to_string(code)};
    EXPECT_EQ(echo.events, expected);
    // Compared whole and shown in part: a diff of 70,000 lines would take minutes.
    EXPECT_TRUE(code || echo.body == "POST /echo HTTP/1.1\nBasic dXNlcjp0b2tAZW4=\n" + body)
        << echo.body.substr(0, 60);
    EXPECT_EQ(proxy.requests().size(), before + proxied) << url;
  }
  for (const auto& request : proxy.requests())
    EXPECT_EQ(request.header("Proxy-Authorization"), "Basic cHJveHkgdXNlcjpwdw==");
  EXPECT_EQ(following.events,
            (Events{"will POST " + plain.url("/relative"), "redirect 302",
                    "will GET " + plain.url("/img/rel.png"), "response 200", "data"}));
  EXPECT_EQ(refusing.events, Events(following.events.begin(), following.events.begin() + 3));
  EXPECT_TRUE(early.events.empty());
  EXPECT_EQ(waiting.events.size(), 1u);
}

// Emitted by `gdbus emit`, a client no one here wrote: values of types a property list cannot
// hold are left out, variants are unwrapped, and a signal of another signature is not heard at
// all. A post goes out without its null values and is heard by the poster's own observers.
TEST(DistributedNotificationCenter, NotificationsGoBetweenProcessesAndArriveOnTheMainThread) {
  offscreenApplication();
  // The session bus that the tests run on is shared: names of this process alone.
  const std::string name = "com.kapsho.test" + std::to_string(getpid());
  auto& center = NSDistributedNotificationCenter::defaultCenter();
  std::vector<NSNotification> any, fromB;
  center.addObserver(&any, recordInto(any), name, std::nullopt);
  center.addObserver(&fromB, recordInto(fromB), name, "b");
  ASSERT_TRUE(emitNotification(
      {name, "someone",
       "{'huge': <uint64 18446744073709551615>, 'bytes': <[byte 0x61]>, 'inner': <<int16 -3>>, "
       "'variants': <[<1>, <'two'>]>, 'path': <objectpath '/x'>, 'pair': <(1, 2)>}"}));
  // Each emitter is a connection of its own, and the bus keeps no order between connections.
  ASSERT_TRUE(spinUntil([&] { return !any.empty(); }));
  ASSERT_TRUE(emitNotification({name, "", "'three strings'"}));
  ASSERT_TRUE(emitNotification({name, "b", "@a{sv} {}"}));
  ASSERT_TRUE(spinUntil([&] { return any.size() == 2 && !fromB.empty(); }));
  EXPECT_EQ(
      Value(any[0].userInfo.value()),
      Value(Dictionary{{"huge", static_cast<double>(std::numeric_limits<std::uint64_t>::max())},
                       {"bytes", Data{'a'}},
                       {"inner", -3},
                       {"variants", Array{1, "two"}}}))
      << Value(*any[0].userInfo).description();
  EXPECT_EQ(any[1].userInfo, Dictionary{});
  EXPECT_EQ(fromB[0].object, "b");

  const Dictionary sent = {{"list", Array{1, "a"}}, {"nothing", Value()}};
  ASSERT_TRUE(center.postNotificationName(name, "pref", sent));
  ASSERT_TRUE(spinUntil([&] { return any.size() == 3; }));
  EXPECT_EQ(any[2].userInfo, (Dictionary{{"list", Array{1, "a"}}}));

  center.removeObserver(&any);
  ASSERT_TRUE(emitNotification({name, "b", "@a{sv} {}"}));
  ASSERT_TRUE(spinUntil([&] { return fromB.size() == 2; }));
  EXPECT_EQ(any.size(), 3u);
  center.removeObserver(&fromB);
}

// Tracking that begins again before the held-back timers ran holds them back once more; an
// unbalanced leave changes nothing.
TEST(MenuTracking, TimersDueWhileTrackingFireInOrderWhenItEnds) {
  offscreenApplication();
  std::vector<int> fired;
  enterMenuTrackingMode();
  enterMenuTrackingMode();  // a submenu
  NSTimer::scheduledTimerWithTimeInterval(0.01, [&](NSTimer&) { fired.push_back(1); });
  NSTimer::scheduledTimerWithTimeInterval(0.02, [&](NSTimer&) { fired.push_back(2); });
  spinUntil([] { return false; }, 80);  // the timers fall due meanwhile
  leaveMenuTrackingMode();
  leaveMenuTrackingMode();
  leaveMenuTrackingMode();
  enterMenuTrackingMode();
  QCoreApplication::processEvents();
  EXPECT_TRUE(fired.empty());
  leaveMenuTrackingMode();
  EXPECT_TRUE(spinUntil([&] { return fired == std::vector<int>{1, 2}; }));
}

}  // namespace
