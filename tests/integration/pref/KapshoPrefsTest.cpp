// kapsho-prefs with the real plug-in: each command and what it prints, what the pane stores and
// posts, bad usage, bundles that are no pane or a broken one, and the installed tree with its
// window on a virtual display. The test is the subreaper of the agents and System Events the pane
// starts detached, and ends them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "platform/carbon/SessionLock.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/integration/loginitems/LoginItemsTestSupport.h"
#include "tests/support/Desktop.h"
#include "tests/support/Network.h"
#include "tests/support/Stores.h"

using namespace testing_support;
using platform::NSUserDefaults;
namespace fs = std::filesystem;

namespace {

const std::string Prefs = stagePath("bin/kapsho-prefs");
const std::string StagedPane = stagePath("lib/kapsho/KapshoPref.prefPane");
const std::string AgentIdentifier = "com.kapsho.KapshoDaemon";
const std::string AgentPath =
    fs::canonical(StagedPane + "/Contents/Resources/KapshoDaemon.app").string();

class PrefsTest : public ::testing::Test {
 protected:
  PrefsTest() {
    login_items_test::becomeSubreaper();
    fs::create_directories(home_.path() + "/Desktop");
  }
  ~PrefsTest() override {
    for (pid_t agent; (agent = processOfBundle(AgentIdentifier)) > 0;)
      if (!stopAgent(agent)) break;
    login_items_test::endSystemEvents();
  }
  TempHome home_;
  PrivateBus bus_;
  // An installed tree outlives the test body: the processes started from it are found by their
  // bundles, so it must still be there when they are ended above.
  TempDir prefix_;
};

CommandResult prefs(std::vector<std::string> arguments, const std::string& program = Prefs) {
  arguments.insert(arguments.begin(), program);
  return runCommand(arguments);
}

std::string shows(const char* label, const char* login, const char* icon,
                  const char* notify = "auto",
                  const std::string& uploader = "built in (127.0.0.1:8451)") {
  return std::string(label) + "\nStart at login: " + login + "\nShow icon: " + icon +
         "\nUploader: " + uploader + "\nNotifications: " + notify + "\n";
}

// A copy of the staged pane, without the agent.
std::string copyOfPane(const std::string& pane) {
  fs::create_directories(pane + "/Contents/Resources");
  for (const char* file :
       {"Info.plist", "MacOS", "Resources/KapshoPref.ui", "Resources/KapshoPref.png"})
    fs::copy(StagedPane + "/Contents/" + file, pane + "/Contents/" + file,
             fs::copy_options::recursive);
  return pane;
}

// A command sets its control as a click would (the notifications choice is stored for the agent,
// running or not), unless the pane already shows what it asks for (a second start starts no second
// agent), and prints what the pane then shows; when the pane's action failed, one line says what
// failed, and the pane shows what is true. Bad usage gives the usage and status 1. A pane without
// its agent cannot start it, and says so in one log line, but stops one that runs. A broken pane
// (no principal class named, a button sending what the pane does not answer) is refused with its
// reason.
TEST_F(PrefsTest, EachCommandActsAsAClickAndABrokenPaneIsRefusedWithItsReason) {
  const std::string usage = prefs({"--help"}).out;
  ASSERT_TRUE(usage.starts_with("usage: kapsho-prefs [--pane PATH] [status | start | stop"))
      << usage;
  TempDir panes;
  const std::string pane = copyOfPane(panes.file("NoAgent.prefPane")),
                    broken = copyOfPane(panes.file("Broken.prefPane")) + "/Contents/Info.plist",
                    deaf = copyOfPane(panes.file("Deaf.prefPane")) +
                           "/Contents/Resources/KapshoPref.ui";
  writeFile(broken, std::regex_replace(*readFile(broken), std::regex("NSPrincipalClass"), "X"));
  writeFile(deaf, std::regex_replace(*readFile(deaf), std::regex("pressStartButton:"), "press:"));
  const std::string preferences = home_.configHome() + "/kapsho/Preferences/",
                    agentDomain = preferences + AgentIdentifier + ".plist",
                    agentLock = agentDomain + ".lock",
                    loginItems = preferences + "com.kapsho.loginitems.plist",
                    missing = "The agent bundle KapshoDaemon.app is missing from " + pane +
                              "/Contents/Resources\n",
                    unlisted = "Couldn't list login items error -36\n",
                    loginItemsLock = home_.runtimeDir() + "/kapsho/login-items.lock";
  const std::string stopped = shows("Kapsho is stopped", "off", "on"),
                    stoppedOff = shows("Kapsho is stopped", "off", "off"),
                    running = shows("Kapsho is running", "off", "off", "on");
  // What the pane's action logs when the domain's lock or file is a folder, then what failed.
  const auto cannot = [&](const std::string& path, const char* failed) {
    return "Cannot " + std::string(path == agentLock ? "lock" : "store") + " preferences domain " +
           AgentIdentifier + ": cannot " + (path == agentLock ? "open " : "rename into ") + path +
           ": Is a directory\nkapsho-prefs: " + failed + "\n";
  };
  const std::string iconOnFailed = cannot(agentLock, "Show icon could not be turned on"),
                    iconOffFailed = cannot(agentDomain, "Show icon could not be turned off"),
                    notifyFailed = cannot(agentLock, "Notifications could not be set to off");
  const std::string notAPane =
                        "kapsho-prefs: " + panes.file("Broken.prefPane") +
                        ": not a preference pane: its Info.plist names no NSPrincipalClass\n",
                    deafPane =
                        "kapsho-prefs: " + panes.file("Deaf.prefPane") + ": " + deaf +
                        ": \"startButton\" sends \"press:\", which the pane does not respond "
                        "to\n",
                    loginLocked = "Couldn't change login items: cannot open " + loginItemsLock +
                                  ": Is a directory\n";
  const std::string loginFailed = "kapsho-prefs: Start at login could not be turned on\n";
  const struct {
    std::vector<std::string> arguments;
    std::string inTheWay;
    int status;
    std::string out, err;
  } steps[] = {
      {{"--pane", pane, "start"}, "", 1, stopped, missing + "kapsho-prefs: Kapsho did not start\n"},
      {{"status"}, "", 0, stopped, ""},
      {{"icon", "off"}, "", 0, stoppedOff, ""},
      {{"icon", "on"}, agentLock, 1, stoppedOff, iconOnFailed},
      {{"icon", "off"}, agentDomain, 1, stopped, iconOffFailed},
      {{"notify", "off"}, agentLock, 1, stoppedOff, notifyFailed},
      {{"notify", "off"}, "", 0, shows("Kapsho is stopped", "off", "off", "off"), ""},
      {{"start"}, "", 0, shows("Kapsho is running", "off", "off", "off"), ""},
      {{"start"}, "", 0, shows("Kapsho is running", "off", "off", "off"), ""},
      {{"notify", "on"}, "", 0, running, ""},
      {{"login", "on"}, loginItems, 1, running, unlisted + unlisted + loginFailed},
      {{"login", "on"}, loginItemsLock, 1, running, loginLocked + loginFailed},
      {{"login", "on"}, "", 0, shows("Kapsho is running", "on", "off", "on"), ""},
      {{"--pane", pane, "stop"}, "", 0, shows("Kapsho is stopped", "off", "off", "on"), missing},
      {{"stop"}, "", 0, shows("Kapsho is stopped", "on", "off", "on"), ""},
      {{"notify", "auto"}, "", 0, shows("Kapsho is stopped", "on", "off"), ""},
      {{"icon", "on", "off"}, "", 1, "", usage},
      {{"notify", "loud"}, "", 1, "", usage},
      {{"--help", "status"}, "", 1, "", usage},
      {{"--pane", panes.file("Broken.prefPane"), "status"}, "", 1, "", notAPane},
      {{"--pane", panes.file("Deaf.prefPane"), "status"}, "", 1, "", deafPane},
  };
  // Log lines without the time and the process that NSLog puts first.
  const std::regex logPrefix("(^|\n)[-0-9]+ [0-9:.]+ kapsho-prefs\\[[0-9]+\\] ");
  for (const auto& c : steps) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + " with " + c.inTheWay + " in the way");
    // A folder where the file is wanted: no one can read or write it. The file waits aside.
    std::error_code none;
    fs::rename(c.inTheWay, c.inTheWay + ".aside", none);
    fs::create_directories(c.inTheWay, none);
    const auto result = prefs(c.arguments);
    fs::remove(c.inTheWay, none);
    fs::rename(c.inTheWay + ".aside", c.inTheWay, none);
    EXPECT_EQ(
        std::tuple(result.exitCode, result.out, std::regex_replace(result.err, logPrefix, "$1")),
        std::tuple(c.status, c.out, c.err));
    EXPECT_TRUE(c.arguments != std::vector<std::string>{"start"} ||
                waitUntil([] { return agentWatching(processOfBundle(AgentIdentifier)); }));
  }

  // A pane that finds the login items held by another pane in its check and change waits, then
  // finds the agent that pane added. Ten at once add it once.
  const login_items_test::Listing onlyTheAgent{{AgentPath, false}};
  ASSERT_EQ(prefs({"login", "off"}).exitCode, 0);
  std::optional<platform::SessionLock> otherPane(std::in_place, "login-items");
  ASSERT_TRUE(otherPane->held());
  ChildProcess waiting({Prefs, "login", "on"}, {}, "/dev/null", "/dev/null");
  EXPECT_TRUE(waitUntil([&] {
    std::error_code gone;
    for (const auto& fd :
         fs::directory_iterator("/proc/" + std::to_string(waiting.pid()) + "/fd", gone))
      if (fs::read_symlink(fd, gone) == loginItemsLock) return true;
    return false;
  })) << "it waits for the login items' lock";
  ASSERT_EQ(login_items_test::addLoginItem(AgentPath), noErr);
  otherPane.reset();
  EXPECT_EQ(waiting.wait(), 0);
  EXPECT_EQ(login_items_test::listing(), onlyTheAgent);

  ASSERT_EQ(prefs({"login", "off"}).exitCode, 0);
  std::vector<std::unique_ptr<ChildProcess>> clicks;
  for (int i = 0; i < 10; ++i)
    clicks.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{Prefs, "login", "on"},
                                                    std::map<std::string, std::string>{},
                                                    "/dev/null", "/dev/null"));
  for (const auto& click : clicks) EXPECT_EQ(click->wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(login_items_test::listing(), onlyTheAgent);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.configHome() + "/autostart"), {}), 1);
}

// Stopped, the icon's choice goes into the agent's domain, every other entry kept, and nothing is
// posted; running, the agent alone is told, with the pane's identifier. The login item goes at
// the end, not hidden. A stop shows the stopped state at once, before the agent has obeyed.
TEST_F(PrefsTest, TheIconGoesToTheAgentOrItsDomainTheLoginItemToTheEndAStopShowsAtOnce) {
  ChildProcess monitor({"dbus-monitor", "--session",
                        "type=signal,interface=com.kapsho.DistributedNotificationCenter"},
                       {}, home_.path() + "/monitor", "/dev/null");
  const auto monitored = [&] { return readFile(home_.path() + "/monitor").value_or(""); };
  ASSERT_TRUE(waitUntil([&] { return monitored().find("member=NameLost") != std::string::npos; }));
  platform::Dictionary domain{{"Upload Host", "127.0.0.1:9"}};
  const auto stored = [] { return storedDomain(AgentIdentifier); };
  ASSERT_TRUE(NSUserDefaults::setPersistentDomain(domain, AgentIdentifier));
  EXPECT_EQ(prefs({"icon", "off"}).exitCode, 0);
  ASSERT_EQ(login_items_test::addLoginItem(home_.path(), true), noErr) << "to the one it started";
  domain["Show Status Item"] = false;
  EXPECT_EQ(stored(), domain);
  EXPECT_EQ(prefs({"login", "on"}).exitCode, 0);
  EXPECT_EQ(login_items_test::listing(),
            (login_items_test::Listing{{fs::canonical(home_.path()), true}, {AgentPath, false}}));

  ASSERT_EQ(prefs({"start"}).exitCode, 0);
  const pid_t agent = processOfBundle(AgentIdentifier);
  ASSERT_TRUE(waitUntil([&] { return agentWatching(agent); }));
  // Held, the agent can neither store what it is told nor obey a stop before the test has looked.
  ASSERT_TRUE(stopProcess(agent));
  EXPECT_EQ(prefs({"icon", "on"}).out,
            shows("Kapsho is running", "on", "on", "auto", "built in (127.0.0.1:9)"));
  EXPECT_EQ(stored(), domain) << "the pane wrote nothing";
  kill(agent, SIGCONT);
  EXPECT_TRUE(waitUntil([&] { return stored()["Show Status Item"] == true; }));
  const std::string posted = monitored().substr(monitored().find("member=Notification") + 19);
  EXPECT_EQ(std::regex_replace(posted, std::regex("\\s+"), ""),
            "string\"com.kapsho.kapshoShowStatusItem\"string\"com.kapsho.KapshoPref\"array[dict"
            "entry(string\"ShowStatusItemNotificationKey\"variantbooleantrue)]");
  ASSERT_TRUE(stopProcess(agent));
  EXPECT_EQ(prefs({"stop"}).out,
            shows("Kapsho is stopped", "on", "on", "auto", "built in (127.0.0.1:9)"));
  EXPECT_EQ(prefs({"status"}).out,
            shows("Kapsho is running", "on", "on", "auto", "built in (127.0.0.1:9)"))
      << "until it obeys";
  kill(agent, SIGCONT);
  int status = -1;
  EXPECT_TRUE(waitUntil([&] { return waitpid(agent, &status, WNOHANG) == agent; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it obeyed the stop";
}

// A file chosen with `uploader` is checked, kept in the uploaders' folder and named by the
// pane; one that cannot be used is refused with one line naming it as given and what is wrong,
// and changes nothing. `none` goes back to the built-in request, shown without the credentials
// its origin holds. A destination wins over both, so the row shows it (here: what is wrong with
// it), and choosing a file or going back clears it. `recent` lists what the agent recorded.
TEST_F(PrefsTest, UploaderChoosesChecksAndKeepsTheFileAndRecentListsTheUploads) {
  TempDir files;
  writeFile(files.file("good.sxcu"),
            R"~({"Name": "My Host", "RequestURL": "https://up.example/", "FileFormName": "f"})~");
  writeFile(files.file("bad.sxcu"), R"~({"RequestURL": "https://up.example/", "Body": "XML"})~");
  const std::string kept = home_.configHome() + "/kapsho/Uploaders/good.sxcu";
  const auto domain = [] { return storedDomain(AgentIdentifier); };
  ASSERT_TRUE(NSUserDefaults::setPersistentDomain(
      {{"Upload Host", "https://me:s3cret@img.example/"}, {"Destination", "s3://bucket"}},
      AgentIdentifier));
  const auto inFiles = [&](const std::string& arguments) {
    return runCommand({"sh", "-c", "cd \"$0\" && exec " + Prefs + " " + arguments, files.path()});
  };
  const std::string builtIn = "Uploader: built in (https://img.example/)\n";
  const struct {
    std::string arguments;
    int status;
    std::string out, err, setting;
    bool destination;  // set before the step, and kept by it
  } steps[] = {
      {"status", 0,
       shows("Kapsho is stopped", "off", "on", "auto",
             "Destination Address: no address template, so no address can be made for the "
             "clipboard (give one such as https://img.example.org/{name})"),
       "", "", true},
      {"uploader good.sxcu", 0, "Uploader: My Host\n", "", kept, false},
      {"uploader bad.sxcu", 1, "", "kapsho-prefs: bad.sxcu: Body: XML cannot carry an image\n",
       kept, false},
      {"uploader absent.sxcu", 1, "", "kapsho-prefs: absent.sxcu: cannot be read\n", kept, false},
      {"uploader", 1, "", prefs({"--help"}).out, kept, false},
      {"status", 0, shows("Kapsho is stopped", "off", "on", "auto", "My Host"), "", kept, false},
      {"uploader none", 0, builtIn, "", "", false},
      {"uploader none", 0, builtIn, "", "", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.arguments);
    // A destination set meanwhile: `none` clears it as well.
    if (step.destination || step.arguments == "uploader none") {
      auto values = domain();
      values.insert_or_assign("Destination", "s3://bucket");
      ASSERT_TRUE(NSUserDefaults::setPersistentDomain(values, AgentIdentifier));
    }
    const auto result = inFiles(step.arguments);
    EXPECT_EQ(std::tuple(result.exitCode, result.out, result.err),
              std::tuple(step.status, step.out, step.err));
    const auto values = domain();
    const platform::Value* setting = platform::valueForKey(values, "Custom Uploader");
    EXPECT_EQ(setting ? *setting->string() : "", step.setting);
    EXPECT_EQ(values.contains("Destination"), step.destination);
    EXPECT_EQ(values.at("Upload Host"), platform::Value("https://me:s3cret@img.example/"));
  }
  EXPECT_EQ(readFile(kept), readFile(files.file("good.sxcu")));

  // A kept file gone bad shows why in the status.
  ASSERT_EQ(inFiles("uploader good.sxcu").exitCode, 0);
  writeFile(kept, "[]");
  EXPECT_EQ(prefs({"status"}).out,
            shows("Kapsho is stopped", "off", "on", "auto", kept + ": not a JSON object"));

  auto values = domain();
  values["Recent Images"] =
      platform::Array{platform::Dictionary{{"url", "https://i.example/b.png"},
                                           {"date", "2008-03-14 15:09:26 -0700"},
                                           {"deletionURL", "https://i.example/d/b"}},
                      "not a record", platform::Dictionary{{"date", "2008-03-13 09:00:00 -0700"}},
                      platform::Dictionary{{"url", "https://i.example/a.png"},
                                           {"date", "2008-03-12 08:00:00 -0700"}}};
  ASSERT_TRUE(NSUserDefaults::setPersistentDomain(values, AgentIdentifier));
  const auto recent = prefs({"recent"});
  EXPECT_EQ(std::tuple(recent.exitCode, recent.out, recent.err),
            std::tuple(0,
                       "2008-03-14 15:09:26 -0700\thttps://i.example/b.png\thttps://i.example/d/b\n"
                       "2008-03-12 08:00:00 -0700\thttps://i.example/a.png\n",
                       ""));
}

// The upload service's client file for a user, chosen with kapsho-prefs, has the agent upload
// through nginx over https (trusting the test's authority) as that user: the address goes to the
// clipboard, the deletion address to the recent list, and that address deletes the image. The
// user's token is never logged.
TEST_F(PrefsTest, TheServicesClientFileUploadsThroughAnHttpsProxyAndItsDeletionAddressDeletes) {
  if (!ReverseProxy::available()) GTEST_SKIP() << "needs root and nginx";
  TempDir service, folder;
  TestCertificates certificates;
  const std::string token = "tok3n-of-the-user", server = stagePath("bin/kapsho-upload-server");
  writeFile(service.file("users"), "kapsho:" + token + "\n");
  fs::permissions(service.file("users"), fs::perms::owner_read | fs::perms::owner_write);
  ChildProcess upload({server, "--port", "0", "--data-dir", service.file("data"), "--users",
                       service.file("users"), "--trusted-proxy", "127.0.0.1"},
                      {}, "", service.file("server.log"));
  const int port = loggedPort(service.file("server.log"));
  ASSERT_NE(port, 0) << readFile(service.file("server.log")).value_or("");
  ReverseProxy proxy({port}, certificates.certificate(), certificates.key());
  ASSERT_TRUE(proxy.started());
  const auto exported = runCommand({server, "--users", service.file("users"), "--client-file",
                                    "kapsho", "--base-url", proxy.url()});
  writeFile(folder.file("kapsho.sxcu"), exported.out);
  EXPECT_EQ(prefs({"uploader", folder.file("kapsho.sxcu")}).out, "Uploader: Kapsho at 127.0.0.1\n");

  VirtualDisplay display;
  ASSERT_TRUE(NSUserDefaults::setPersistentDomain({{"location", folder.path()}},
                                                  "com.apple.screencapture"));
  ChildProcess agent({AgentPath + "/Contents/MacOS/KapshoDaemon"},
                     {{"SSL_CERT_FILE", certificates.authority()}, {"LANGUAGE", "en"}}, "",
                     service.file("agent.log"));
  ASSERT_TRUE(waitUntil([&] { return agentWatching(agent.pid()); }));
  const std::string bytes = "\x89PNG\r\n\x1a\nthrough the proxy";
  writeFile(service.file("capture"), bytes);
  fs::rename(service.file("capture"), folder.file("Picture 1.png"));
  std::string address;
  ASSERT_TRUE(waitUntil([&] {
    address = runCommand({"xclip", "-o", "-selection", "clipboard"}).out;
    return address.starts_with(proxy.url() + "/i/");
  })) << readFile(service.file("agent.log")).value_or("");
  const auto answer = [&](const std::string& method, const std::string& url) {
    return curl({"--cacert", certificates.authority(), "-X", method, url});
  };
  const Answer served = answer("GET", address);
  EXPECT_TRUE(served.status == 200 && served.body == bytes) << served.status;
  // date, address and deletion address
  const std::string recent = prefs({"recent"}).out;
  const size_t tab = recent.find('\t'), second = recent.find('\t', tab + 1);
  ASSERT_NE(second, std::string::npos) << recent;
  EXPECT_EQ(recent.substr(tab + 1, second - tab - 1), address);
  const std::string deletion = recent.substr(second + 1, recent.find('\n') - second - 1);
  EXPECT_TRUE(deletion.starts_with(proxy.url() + "/d/")) << deletion;
  EXPECT_EQ(answer("POST", deletion).status, 200);
  EXPECT_EQ(answer("GET", address).status, 404);
  EXPECT_NE(readFile(service.file("server.log"))->find(" for kapsho\n"), std::string::npos);
  const std::string agentLog = readFile(service.file("agent.log")).value_or(token);
  EXPECT_NE(agentLog.find("] Copying URL to clipboard: " + address + "\n"), std::string::npos);
  EXPECT_EQ(agentLog.find(token), std::string::npos) << agentLog;
}

std::string executableOf(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// `cmake --install` gives a tree that runs on its own: its kapsho-prefs starts System Events of
// that tree, not of the build's staged tree, and shows the pane in a window whose start button
// starts the agent of that tree. Its desktop entry, given an uploader file as a double-click
// gives one, opens the window with the file chosen.
TEST_F(PrefsTest, TheInstalledTreeRunsOnItsOwnAndItsWindowStartsTheAgent) {
  const auto install =
      runCommand({"cmake", "--install", KAPSHO_BUILD_DIR, "--prefix", prefix_.path()},
                 std::chrono::seconds(120));
  ASSERT_EQ(install.exitCode, 0) << install.err;
  const std::string root = fs::canonical(prefix_.path()).string();
  ASSERT_EQ(prefs({"login", "on"}, root + "/bin/kapsho-prefs").exitCode, 0);
  const auto services = login_items_test::systemEventsProcesses();
  EXPECT_TRUE(services.size() == 1 &&
              executableOf(services[0]).starts_with(root + "/lib/kapsho/System/"));

  VirtualDisplay display;
  TempDir downloads;
  writeFile(downloads.file("host.sxcu"),
            R"~({"Name": "My Host", "RequestURL": "https://up.example/", "FileFormName": "f"})~");
  ChildProcess launcher({"gio", "launch", root + "/share/applications/kapsho-prefs.desktop",
                         downloads.file("host.sxcu")},
                        {{"PATH", root + "/bin:" + std::getenv("PATH")}}, "/dev/null", "/dev/null");
  const auto found =
      runCommand({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kapsho$"},
                 std::chrono::seconds(20));
  ASSERT_EQ(found.exitCode, 0) << found.err;
  const std::string id = found.out.substr(0, found.out.find('\n'));
  const pid_t window = std::atoi(runCommand({"xdotool", "getwindowpid", id}).out.c_str());
  EXPECT_EQ(executableOf(window), root + "/bin/kapsho-prefs");
  EXPECT_EQ(storedDomain(AgentIdentifier)["Custom Uploader"],
            platform::Value(home_.configHome() + "/kapsho/Uploaders/host.sxcu"));
  // The start button comes first in the pane's focus order.
  ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", id, "key", "space"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] {
    return executableOf(processOfBundle(AgentIdentifier))
        .starts_with(root + "/lib/kapsho/KapshoPref.prefPane/");
  }));
  EXPECT_EQ(waitpid(window, nullptr, WNOHANG), 0) << "the window stays open";
  ASSERT_EQ(kill(window, SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] { return waitpid(window, nullptr, WNOHANG) == window; }));
}

}  // namespace
