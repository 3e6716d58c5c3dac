// The Debian package as a user gets it: what it holds against the staged tree, lintian's verdict,
// the upload service's unit, and the programs unpacked into a folder of their own, away from the
// build tree, down to the settings starting the agent, which uploads with its user's credentials
// to the unpacked server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/integration/loginitems/LoginItemsTestSupport.h"
#include "tests/support/Desktop.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kUnit = "kapsho-upload-server.service";
const std::string kAgentIdentifier = "com.kapsho.KapshoDaemon";
const std::string kAgent =
    "usr/lib/kapsho/KapshoPref.prefPane/Contents/Resources/KapshoDaemon.app/Contents/MacOS/"
    "KapshoDaemon";

// The one package CPack made for this build.
std::string packageFile() {
  for (const auto& entry : fs::directory_iterator(KAPSHO_PACKAGE_DIR))
    if (entry.path().extension() == ".deb") return entry.path();
  return "";
}

// The files and links of a tree, as paths relative to it.
std::set<std::string> filesUnder(const std::string& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_symlink() || entry.is_regular_file())
      files.insert(fs::relative(entry.path(), root).string());
  return files;
}

// The package unpacked into a folder of its own once for all the tests.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unpacked_ = new TempDir;
    const auto result = runCommand({"dpkg-deb", "-x", packageFile(), unpacked_->path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  static void TearDownTestSuite() { delete unpacked_; }
  static std::string root() { return unpacked_->path(); }
  static std::string unpacked(const std::string& path) { return root() + "/" + path; }

  static TempDir* unpacked_;
};
TempDir* PackageTest::unpacked_ = nullptr;

TEST_F(PackageTest, HoldsTheStagedTreeUnderUsrAndTheServiceAndItsOptions) {
  ASSERT_FALSE(packageFile().empty());
  const std::string architecture = runCommand({"dpkg", "--print-architecture"}).out;
  EXPECT_EQ(
      fs::path(packageFile()).filename(),
      "kapsho_" KAPSHO_VERSION "_" + architecture.substr(0, architecture.find('\n')) + ".deb");
  std::set<std::string> expected;
  for (const auto& file : filesUnder(stagePath(""))) expected.insert("usr/" + file);
  expected.insert({"usr/lib/systemd/system/" + kUnit, "etc/default/kapsho-upload-server",
                   "usr/share/lintian/overrides/kapsho"});
  EXPECT_EQ(filesUnder(root()), expected);

  EXPECT_EQ(readFile(unpacked("usr/lib/systemd/system/" + kUnit)),
            readFile(KAPSHO_SOURCE_DIR "/packaging/" + kUnit));
  EXPECT_EQ(readFile(unpacked("etc/default/kapsho-upload-server")),
            readFile(KAPSHO_SOURCE_DIR "/packaging/kapsho-upload-server.default"));
  // The system root holds a program, so it lies under lib; share/kapsho links there.
  EXPECT_EQ(fs::read_symlink(unpacked("usr/share/kapsho/System")), "../../lib/kapsho/System");

  const auto field = [](const std::string& name) {
    return runCommand({"dpkg-deb", "-f", packageFile(), name}).out;
  };
  EXPECT_EQ(field("Version"), KAPSHO_VERSION "\n");
  const std::string depends = field("Depends");
  for (const char* dependency : {"xdg-utils", "wl-clipboard", "libqt6widgets6", "libmicrohttpd12",
                                 "libplist3", "libicu72", "libssl3"})
    EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " in " << depends;
  EXPECT_EQ(runCommand({"dpkg-deb", "--info", packageFile(), "conffiles"}).out,
            "/etc/default/kapsho-upload-server\n");
}

TEST_F(PackageTest, LintianFindsNoErrorNorWarning) {
  const auto result = runCommand({"lintian", "--fail-on", "error,warning", packageFile()},
                                 std::chrono::seconds(240));
  EXPECT_EQ(result.exitCode, 0) << result.out;
}

TEST_F(PackageTest, TheServiceUnitVerifiesAndScoresOk) {
  const auto verify = runCommand({"systemd-analyze", "verify", "--man=no", "--recursive-errors=no",
                                  "--root=" + root(), kUnit});
  EXPECT_EQ(verify.exitCode, 0);
  EXPECT_EQ(verify.out + verify.err, "");
  const auto security =
      runCommand({"systemd-analyze", "security", "--offline=yes", "--root=" + root(), kUnit});
  EXPECT_NE(security.out.find("Overall exposure level for " + kUnit + ": 1.1 OK"),
            std::string::npos)
      << security.out;
}

TEST_F(PackageTest, EachProgramAndManualPageWorksUnpacked) {
  const struct {
    std::string program, usage, page;
  } programs[] = {
      {"usr/bin/kapsho-upload-server", "Usage: kapsho-upload-server",
       "usr/share/man/man8/kapsho-upload-server.8.gz"},
      {"usr/bin/kapsho-capture", "usage: kapsho-capture", "usr/share/man/man1/kapsho-capture.1.gz"},
      {"usr/bin/kapsho-defaults", "usage: kapsho-defaults",
       "usr/share/man/man1/kapsho-defaults.1.gz"},
      {"usr/bin/kapsho-prefs", "usage: kapsho-prefs", "usr/share/man/man1/kapsho-prefs.1.gz"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    const auto help = runCommand({unpacked(p.program), "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with(p.usage)) << help.out;
    const auto page = runCommand({"man", "--warnings", "-l", unpacked(p.page)});
    EXPECT_EQ(page.exitCode, 0);
    EXPECT_EQ(page.err, "");
    EXPECT_NE(page.out.find("EXIT STATUS"), std::string::npos);
  }
}

// The settings, the agent and the upload server of the package, without a display: kapsho-prefs
// starts the agent from the pane bundle, and a screenshot dropped into the capture folder is
// uploaded with the credentials its upload host carries.
TEST_F(PackageTest, TheUnpackedAgentUploadsToTheUnpackedServerAsItsUser) {
  login_items_test::becomeSubreaper();
  TempHome home;
  PrivateBus bus;
  const ScopedEnv noDisplay("DISPLAY", std::nullopt), noWayland("WAYLAND_DISPLAY", std::nullopt),
      noRoot("KAPSHO_SYSTEM_ROOT", std::nullopt), language("LANGUAGE", "en");
  TempDir folder, data;
  writeFile(home.path() + "/users", "alice:s3cret\n");
  chmod((home.path() + "/users").c_str(), 0600);
  const int port = freeLocalPort();
  ChildProcess server({unpacked("usr/bin/kapsho-upload-server"), "--port", std::to_string(port),
                       "--data-dir", data.path(), "--users", home.path() + "/users"},
                      {}, "", home.path() + "/server.log");
  ASSERT_TRUE(waitUntil([&] { return LoopbackSocket(port).connected(); }));
  const std::string defaults = unpacked("usr/bin/kapsho-defaults");
  ASSERT_EQ(runCommand({defaults, "write", "com.apple.screencapture", "location", folder.path()})
                .exitCode,
            0);
  ASSERT_EQ(runCommand({defaults, "write", "com.kapsho.KapshoDaemon", "Upload Host",
                        "http://alice:s3cret@127.0.0.1:" + std::to_string(port)})
                .exitCode,
            0);

  const auto start = runCommand({unpacked("usr/bin/kapsho-prefs"), "start"});
  EXPECT_EQ(start.exitCode, 0) << start.err;
  EXPECT_TRUE(start.out.starts_with("Kapsho is running\n")) << start.out;
  const pid_t agent = processOfBundle(kAgentIdentifier);
  ASSERT_GT(agent, 0);
  // The agent, and System Events which the pane asked about login items, end with the test.
  const struct Stop {
    pid_t agent;
    ~Stop() {
      stopAgent(agent);
      for (pid_t pid : login_items_test::systemEventsProcesses())
        EXPECT_TRUE(login_items_test::endProcess(pid));
    }
  } stop{agent};
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent) + "/exe"), unpacked(kAgent));
  ASSERT_TRUE(waitUntil([&] { return agentWatching(agent); }));

  const std::string picture = "\x89PNG\r\n\x1a\n a screenshot";
  writeFile(home.path() + "/shot", picture);
  fs::rename(home.path() + "/shot", folder.file("Picture 1.png"));
  const std::string name =
      runCommand({"sha256sum", folder.file("Picture 1.png")}).out.substr(0, 32);
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/i/" + name + ".png";
  EXPECT_TRUE(waitUntil([&] {
    return runCommand({defaults, "read", "com.kapsho.KapshoDaemon", "Recent Images"})
               .out.find(address) != std::string::npos;
  }));
  EXPECT_EQ(readFile(data.file(name + ".png")), picture);
}

// Only where installing into the machine itself harms no one: CI's machine, as root.
TEST_F(PackageTest, InstallsAndRemovesWithApt) {
  const char* ci = std::getenv("CI");
  if (!ci || std::string(ci) != "true" || getuid() != 0)
    GTEST_SKIP() << "installs into the machine only on CI, as root";
  if (runCommand({"dpkg-query", "-W", "kapsho"}).exitCode == 0)
    GTEST_SKIP() << "kapsho is installed already";
  const auto apt = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"apt-get", "-y", "-q"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ScopedEnv frontend("DEBIAN_FRONTEND", "noninteractive");
    return runCommand(argv, std::chrono::seconds(240));
  };
  const auto install = apt({"install", "--no-install-recommends", packageFile()});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_EQ(runCommand({"/usr/bin/kapsho-upload-server", "--help"}).exitCode, 0);

  const auto remove = apt({"remove", "kapsho"});
  EXPECT_EQ(remove.exitCode, 0) << remove.out << remove.err;
  EXPECT_FALSE(fs::exists("/usr/bin/kapsho-upload-server"));
  EXPECT_TRUE(fs::exists("/etc/default/kapsho-upload-server")) << "a conffile stays until purge";
  const auto purge = apt({"purge", "kapsho"});
  EXPECT_EQ(purge.exitCode, 0) << purge.out << purge.err;
  EXPECT_FALSE(fs::exists("/etc/default/kapsho-upload-server"));
}

}  // namespace
