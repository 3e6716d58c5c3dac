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
  if (path == "/echo") return httpAnswer("201 Created", "", r.head + "\n" + r.body);
  if (path == "/relative") return httpAnswer("302 Found", "Location: /img/rel.png\r\n", "moved");
  if (path == "/again") return httpAnswer("307 Temporary Redirect", "Location: echo\r\n");
  if (path == "/hangup") return "";
  if (path == "/silent") return std::nullopt;
  // 100 header fields: with the status line and the framing fields, more than a client reads.
  std::string fields;
  for (int i = 0; i < 100; ++i) fields += "X-Field-" + std::to_string(i) + ": 1\r\n";
  if (path == "/many") return httpAnswer("200 OK", fields);
  // Longer than a header may be; the second even longer than libcurl holds one line.
  if (path == "/long" || path == "/longer")
    return httpAnswer("200 OK",
                      "X-Long: " + std::string(path == "/long" ? 70000 : 200000, 'x') + "\r\n");
  return httpAnswer("200 OK", "", "done");
}

// The head of a request as the layer sends it, given what only some requests carry.
std::string head(const std::string& line, const std::string& host, const std::string& credentials,
                 size_t length) {
  return line + "\r\n" + credentials +
         "Accept: */*\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: text/plain\r\nHost: " + host + "\r\nUser-Agent: cpp-httplib/0.11.4\r\n";
}

class Recorder : public NSURLConnectionDelegate {
 public:
  std::optional<NSMutableURLRequest> connectionWillSendRequest(
      NSURLConnection&, const NSMutableURLRequest& request,
      const NSHTTPURLResponse* redirect) override {
    if (redirect) note("redirect " + std::to_string(redirect->statusCode()));
    note("will " + request.HTTPMethod() + " " + request.URL().absoluteString());
    if (redirect && !follow) return std::nullopt;
    auto sent = request;
    if (redirect && !method.empty()) sent.setHTTPMethod(method);
    return sent;
  }
  void connectionDidReceiveResponse(NSURLConnection&, const NSHTTPURLResponse& r) override {
    note("response " + std::to_string(r.statusCode()));
  }
  void connectionDidReceiveData(NSURLConnection&, const Data& data) override {
    if (events.back() != "data") note("data");
    body.append(data.begin(), data.end());
  }
  void connectionDidFinishLoading(NSURLConnection&) override { note("finish"); }
  void connectionDidFailWithError(NSURLConnection&, const NSError& e) override {
    note("fail " + std::to_string(e.code()));
  }
  bool ended() const {
    return !events.empty() && (events.back() == "finish" || events.back().starts_with("fail"));
  }
  void note(const std::string& event) {
    EXPECT_TRUE(isMainThread()) << event;
    events.push_back(event);
  }

  Events events;
  std::string body;
  bool follow = false;
  std::string method;  // of a followed redirect; empty: as offered
};

// Starts a POST of the body as an upload sends it, or a request of another method.
std::shared_ptr<NSURLConnection> start(const std::string& url, Recorder& delegate,
                                       const std::string& body = "x",
                                       const std::string& method = "POST") {
  offscreenApplication();
  auto request = NSMutableURLRequest::requestWithURL(*NSURL::URLWithString(url),
                                                     NSURLRequestReloadIgnoringCacheData, 60.0);
  request.setHTTPMethod(method);
  request.setValue("text/plain", "Content-Type");
  request.setHTTPBody(Data(body.begin(), body.end()));
  return NSURLConnection::connectionWithRequest(request, &delegate);
}

NSDistributedNotificationCenter::Selector recordInto(std::vector<NSNotification>& heard) {
  return [&heard](const NSNotification& n) {
    EXPECT_TRUE(isMainThread());
    heard.push_back(n);
  };
}

// libcurl's own handling of what the environment and the URL say: credentials in the URL go as
// Basic authorization, https trusts what SSL_CERT_FILE names, proxies are read as curl reads
// them (the forms no_proxy takes are libcurl's own, left to its tests), and a proxy that cannot be
// used is no reason to go direct. The head goes out as the agent's requests always had it (no
// Expect, however large the body). A redirect is shown before anything is followed and goes on only
// as the delegate says: a POST redirected by 302 as a GET, one redirected by 307 with the method
// the delegate chooses. A server that hangs up without an answer is a lost connection, not a
// time-out; a hostile one cannot make the client hold a header without end. Once cancelled or let
// go, a connection tells its delegate nothing more.
TEST(URLConnection, UploadsThroughTlsAndProxiesAndEachFailureHasItsCode) {
  TestCertificates certificates;
  ScriptedServer plain(routes), secure(routes, certificates.certificate(), certificates.key());
  ScriptedServer misnamed(routes, certificates.certificate("other"), certificates.key("other"));
  TunnelProxy proxy;
  ScopedEnv trusted("SSL_CERT_FILE", certificates.authority());
  Recorder early, waiting, refusing, following, moving, peeking;
  following.follow = moving.follow = true;
  moving.method = "PUT";
  auto refused = start(plain.url("/relative"), refusing);
  auto followed = start(plain.url("/relative"), following);
  auto moved = start(plain.url("/again"), moving);
  auto peeked = start(plain.url("/echo"), peeking, "", "HEAD");  // whose answer has no body
  ASSERT_TRUE(spinUntil([&] { return following.ended() && moving.ended() && peeking.ended(); }))
      << testing::PrintToString(following.events) << testing::PrintToString(moving.events)
      << testing::PrintToString(peeking.events);
  // Only the connections to be cancelled and the one that times out wait less than the default.
  NSURLConnection::setTimeoutOverrideForTesting(0.3);
  auto unsent = start(plain.url("/silent"), early);
  unsent->cancel();
  auto cancelled = start(plain.url("/silent"), waiting);
  ASSERT_TRUE(spinUntil([&] { return plain.requests().back().line() == "POST /silent HTTP/1.1"; }));
  cancelled.reset();  // as the agent lets go of a connection

  const std::string p = proxy.url().insert(7, "proxy%20user:pw@");
  const std::string http = plain.url("/echo"), https = secure.url("/echo");
  // A label longer than a host name may have: the name fails before any lookup goes out.
  const std::string nowhere = "http://" + std::string(64, 'a') + ".invalid/echo";
  // Longer than an answer's header may be, with more lines, and past the size that makes libcurl
  // ask a server whether to go on: the cap ends with the header, and nothing is asked.
  const std::string body = std::string("\r\n\0\xff", 4) + std::string(1 << 20, '\n');
  // The code each fails with, or 0 when the echo comes back; the time-out comes after the
  // cancelled ones would have.
  const std::tuple<int, std::string, Environment, bool> cases[] = {
      {NSURLErrorTimedOut, plain.url("/silent"), {}, false},
      {NSURLErrorNetworkConnectionLost, plain.url("/hangup"), {}, false},
      {NSURLErrorBadServerResponse, plain.url("/many"), {}, false},
      {NSURLErrorBadServerResponse, plain.url("/long"), {}, false},
      {NSURLErrorBadServerResponse, plain.url("/longer"), {}, false},
      {NSURLErrorCannotConnectToHost,
       "http://127.0.0.1:" + std::to_string(freeLocalPort()),
       {},
       false},
      {NSURLErrorCannotFindHost, nowhere, {}, false},
      {NSURLErrorServerCertificateUntrusted, https, {{"SSL_CERT_FILE", "/none"}}, false},
      {NSURLErrorServerCertificateUntrusted, misnamed.url("/echo"), {}, false},
      {NSURLErrorCannotConnectToHost, http, {{"http_proxy", "socks5://127.0.0.1:1"}}, false},
      {0, http, {{"HTTP_PROXY", p}, {"https_proxy", p}}, false},
      {0, http, {{"http_proxy", p}}, true},
      {0, https, {{"HTTPS_PROXY", p}}, true},
      {0, http, {{"http_proxy", p}, {"NO_PROXY", "example.org, 127.0.0.1"}}, false},
  };
  const std::string proxyCredentials = "Proxy-Authorization: Basic cHJveHkgdXNlcjpwdw==\r\n";
  for (const auto& [code, url, environment, proxied] : cases) {
    SCOPED_TRACE(url);
    std::list<ScopedEnv> set;
    for (const auto& [name, value] : environment) set.emplace_back(name, value);
    if (code != NSURLErrorTimedOut) NSURLConnection::setTimeoutOverrideForTesting(std::nullopt);
    const size_t before = proxy.requests().size();
    const std::string withToken = std::string(url).insert(url.find("://") + 3, "user:tok%40en@");
    Recorder echo;
    auto connection = start(withToken, echo, code ? "x" : body);
    ASSERT_TRUE(spinUntil([&] { return echo.ended(); })) << testing::PrintToString(echo.events);
    Events expected{"will POST " + withToken, "response 201", "data", "finish"};
    if (code) expected = {"will POST " + withToken, "fail " + std::to_string(code)};
    EXPECT_EQ(echo.events, expected);
    ASSERT_EQ(proxy.requests().size(), before + proxied);
    if (code) continue;
    // The proxy passes on its own credentials with the request it is given.
    const std::string host =
        url.substr(url.find("://") + 3, url.find("/echo") - url.find("://") - 3);
    const std::string sent = head("POST /echo HTTP/1.1", host,
                                  (proxied && url != https ? proxyCredentials : "") +
                                      "Authorization: Basic dXNlcjp0b2tAZW4=\r\n",
                                  body.size());
    // Compared whole and shown in part: a diff of a million lines would take minutes.
    EXPECT_TRUE(echo.body == sent + "\n" + body) << echo.body.substr(0, 300);
    if (proxied && url == https) {
      EXPECT_EQ(proxy.requests().back().head,
                "CONNECT " + host + " HTTP/1.1\r\n" + proxyCredentials +
                    "Accept: */*\r\nHost: " + host + "\r\nUser-Agent: cpp-httplib/0.11.4\r\n");
    }
  }
  for (const auto& request : secure.requests())
    EXPECT_EQ(request.protocols, "http/1.1") << "HTTP/1.1 whatever the server speaks";
  const std::string origin = plain.url("").substr(7);
  EXPECT_EQ(following.events,
            (Events{"will POST " + plain.url("/relative"), "redirect 302",
                    "will GET " + plain.url("/img/rel.png"), "response 200", "data", "finish"}));
  EXPECT_EQ(refusing.events, Events(following.events.begin(), following.events.begin() + 3));
  EXPECT_EQ(moving.events,
            (Events{"will POST " + plain.url("/again"), "redirect 307",
                    "will POST " + plain.url("/echo"), "response 201", "data", "finish"}));
  EXPECT_EQ(moving.body, head("PUT /echo HTTP/1.1", origin, "", 1) + "\nx");
  EXPECT_EQ(peeking.events, (Events{"will HEAD " + plain.url("/echo"), "response 201", "finish"}));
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
