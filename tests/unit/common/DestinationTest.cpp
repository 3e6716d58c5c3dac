// A destination's settings: what is refused and why, where the bytes go, the stored names and
// the address made of them, and the settings kept in a defaults domain.
#include "common/Destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "tests/support/TestSupport.h"

using namespace testing_support;
using platform::Dictionary;
using platform::Value;

namespace {

Destination::Settings sftp(const std::string& url) {
  Destination::Settings settings;
  settings.url = url;
  settings.address = "https://img.example.org/{name}";
  return settings;
}

Destination::Settings s3(const std::string& url) {
  Destination::Settings settings = sftp(url);
  settings.endpoint = "https://s3.example.org/";
  settings.region = "eu-west-1";
  return settings;
}

std::string reasonFor(const Destination::Settings& settings) {
  const auto made = Destination::make(settings);
  const auto* failed = std::get_if<Destination::Failure>(&made);
  return failed ? failed->reason : "";
}

Destination made(const Destination::Settings& settings) {
  auto destination = Destination::make(settings);
  EXPECT_EQ(reasonFor(settings), "");
  return std::get<Destination>(std::move(destination));
}

template <class Change>
Destination::Settings with(Destination::Settings settings, Change change) {
  change(settings);
  return settings;
}

// Each setting that cannot work is refused with the reason, naming the key.
TEST(DestinationTest, RefusesSettingsThatCannotWorkNamingTheKey) {
  TempDir dir;
  writeFile(dir.file("open"), "[default]\naws_access_key_id = a\naws_secret_access_key = b\n");
  chmod(dir.file("open").c_str(), 0644);
  writeFile(dir.file("empty"), "[other]\n");
  chmod(dir.file("empty").c_str(), 0600);
  const struct {
    const char* trace;
    Destination::Settings settings;
    std::string reason;
  } cases[] = {
      {"ftp", sftp("ftp://me@host/x/"),
       "Destination: ftp://me@host/x/ is neither sftp://user@host/folder/ nor s3://bucket/prefix/"},
      {"a query", sftp("sftp://me@host/x/?a"),
       "Destination: sftp://me@host/x/?a is neither sftp://user@host/folder/ nor "
       "s3://bucket/prefix/"},
      {"no user", sftp("sftp://host/x/"),
       "Destination: sftp://host/x/ names no user (sftp://user@host/folder/)"},
      {"a password", sftp("sftp://me:secret@host/x/"),
       "Destination: the address holds a password: log in with a key file or through the SSH "
       "agent instead"},
      {"port 0", sftp("sftp://me@host:0/x/"),
       "Destination: sftp://me@host:0/x/ names no host and port to reach"},
      {"port too high", sftp("sftp://me@host:65536/x/"),
       "Destination: sftp://me@host:65536/x/ names no host and port to reach"},
      {"no host", sftp("sftp://me@:22/x/"),
       "Destination: sftp://me@:22/x/ names no host and port to reach"},
      {"no address", with(sftp("sftp://me@host/x/"), [](auto& s) { s.address = ""; }),
       "Destination Address: no address template, so no address can be made for the clipboard "
       "(give one such as https://img.example.org/{name})"},
      {"no {name}",
       with(sftp("sftp://me@host/x/"), [](auto& s) { s.address = "https://img.example.org/"; }),
       "Destination Address: https://img.example.org/ has no {name} for the stored name"},
      {"no web address",
       with(sftp("sftp://me@host/x/"), [](auto& s) { s.address = "ftp://img.example.org/{name}"; }),
       "Destination Address: ftp://img.example.org/{name} makes no http or https address"},
      {"naming", with(sftp("sftp://me@host/x/"), [](auto& s) { s.naming = "dated"; }),
       "Destination Naming: dated is neither own nor random"},
      {"sftp with a region", with(sftp("sftp://me@host/x/"), [](auto& s) { s.region = "r"; }),
       "Destination: an sftp destination has no keys file, endpoint, region or public reading: "
       "those are an s3 destination's"},
      {"key file missing",
       with(sftp("sftp://me@host/x/"), [&](auto& s) { s.keyFile = dir.file("none"); }),
       "Destination Key File: " + dir.file("none") + ": No such file or directory"},
      {"key file others may read",
       with(sftp("sftp://me@host/x/"), [&](auto& s) { s.keyFile = dir.file("open"); }),
       "Destination Key File: " + dir.file("open") +
           ": others than its owner may use it (chmod 600)"},
      {"no bucket", s3("s3:///x/"),
       "Destination: s3:///x/ names no bucket (letters, digits, '.', '_', '-')"},
      {"bucket unsafe", s3("s3://a+b/"),
       "Destination: s3://a+b/ names no bucket (letters, digits, '.', '_', '-')"},
      {"s3 with a key file", with(s3("s3://b/"), [](auto& s) { s.keyFile = "/k"; }),
       "Destination Key File: an s3 destination has no SSH key: its keys file is --keys"},
      {"no endpoint", with(s3("s3://b/"), [](auto& s) { s.endpoint = ""; }),
       "Destination Endpoint: an s3 destination needs the store's URL (such as "
       "https://s3.us-east-1.amazonaws.com)"},
      {"endpoint with a path",
       with(s3("s3://b/"), [](auto& s) { s.endpoint = "https://s3.example.org/b"; }),
       "Destination Endpoint: https://s3.example.org/b is no http or https URL of a store"},
      {"no region", with(s3("s3://b/"), [](auto& s) { s.region = ""; }),
       "Destination Region: an s3 destination needs the store's region (such as us-east-1)"},
      {"keys file others may read",
       with(s3("s3://b/"), [&](auto& s) { s.keysFile = dir.file("open"); }),
       "Destination Keys File: " + dir.file("open") +
           ": others than its owner may use it (chmod 600)"},
      {"keys file without keys",
       with(s3("s3://b/"), [&](auto& s) { s.keysFile = dir.file("empty"); }),
       "Destination Keys File: " + dir.file("empty") +
           ": no aws_access_key_id and aws_secret_access_key in [default]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(reasonFor(c.settings), c.reason);
  }
}

// Where the bytes go: the folder's URL and its path as SFTP commands take it, or the store's
// endpoint, the bucket and the prefix.
TEST(DestinationTest, ReadsWhereTheBytesGo) {
  const struct {
    Destination::Settings settings;
    Destination::Kind kind;
    std::string location, folder, prefix;
  } cases[] = {
      {sftp("sftp://me@host/srv/shots/"), Destination::Kind::SFTP, "sftp://me@host/srv/shots/",
       "/srv/shots/", ""},
      {sftp("sftp://me@host:2222/srv/my%20shots"), Destination::Kind::SFTP,
       "sftp://me@host:2222/srv/my%20shots/", "/srv/my shots/", ""},
      {sftp("sftp://me@host/~/shots/"), Destination::Kind::SFTP, "sftp://me@host/~/shots/",
       "shots/", ""},
      {sftp("sftp://me@[::1]:22/x/"), Destination::Kind::SFTP, "sftp://me@[::1]:22/x/", "/x/", ""},
      {sftp("sftp://me@host"), Destination::Kind::SFTP, "sftp://me@host/~/", "", ""},
      {s3("s3://shots/agent/2024"), Destination::Kind::S3, "https://s3.example.org", "shots",
       "agent/2024/"},
      {s3("s3://shots"), Destination::Kind::S3, "https://s3.example.org", "shots", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.url);
    const Destination destination = made(c.settings);
    EXPECT_EQ(destination.kind(), c.kind);
    EXPECT_EQ(destination.location(), c.location);
    EXPECT_EQ(destination.folder(), c.folder);
    EXPECT_EQ(destination.prefix(), c.prefix);
  }
}

// A file's own name made safe in an address, never hidden, with its extension in lower case; its
// variants while it is taken; a random name when asked or when nothing of the name is left; the
// address with every {name} replaced.
TEST(DestinationTest, NamesTheStoredFileAndMakesItsAddress) {
  const Destination own = made(sftp("sftp://me@host/x/"));
  const struct {
    std::string fileName, stored;
  } names[] = {
      {"Picture 3.PNG", "Picture-3.png"},
      {"Screenshot 2024-05-01 at 10.00.00.png", "Screenshot-2024-05-01-at-10.00.00.png"},
      {"Bild «Straße» #1.jpg", "Bild-Stra-e-1.jpg"},
      {".hidden.png", "hidden.png"},
      {"-- x --.png", "x.png"},
      {"shot", "shot"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"name.with space", "name.with-space"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.fileName);
    EXPECT_EQ(own.nameFor(c.fileName), c.stored);
  }
  EXPECT_TRUE(std::regex_match(own.nameFor("«».png"), std::regex("[a-z0-9]{20}\\.png")));

  const Destination random =
      made(with(sftp("sftp://me@host/x/"), [](auto& s) { s.naming = "random"; }));
  const std::string first = random.nameFor("Picture 3.PNG");
  EXPECT_TRUE(std::regex_match(first, std::regex("[a-z0-9]{20}\\.png"))) << first;
  EXPECT_NE(random.nameFor("Picture 3.PNG"), first);

  EXPECT_EQ(Destination::variant("Picture-3.png", 1), "Picture-3.png");
  EXPECT_EQ(Destination::variant("Picture-3.png", 2), "Picture-3-2.png");
  EXPECT_EQ(Destination::variant("shot", 3), "shot-3");

  const Destination twice = made(with(sftp("sftp://me@host/x/"), [](auto& s) {
    s.address = "https://img.example.org/{name}?view={name}";
  }));
  EXPECT_EQ(twice.addressFor("a.png"), "https://img.example.org/a.png?view=a.png");
  EXPECT_EQ(twice.description(),
            "sftp://me@host/x/, served at https://img.example.org/{name}?view={name}");
}

// The settings go into the agent's domain in place of another destination's and come back the
// same; the domain's other keys stay.
TEST(DestinationTest, KeepsItsSettingsInTheDomain) {
  Destination::Settings settings = s3("s3://shots/agent/");
  settings.naming = "random";
  settings.publicRead = true;
  Dictionary domain = {{"Other", Value("kept")},
                       {Destination::KeyFileKey, Value("/an/old/key")},
                       {Destination::URLKey, Value("sftp://me@host/x/")}};
  made(settings).storeIn(domain);
  EXPECT_EQ(domain.size(), 7u);
  EXPECT_FALSE(domain.contains(Destination::KeyFileKey));
  const auto read = Destination::settingsIn(domain);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->url, settings.url);
  EXPECT_EQ(read->address, settings.address);
  EXPECT_EQ(read->endpoint, settings.endpoint);
  EXPECT_EQ(read->region, settings.region);
  EXPECT_EQ(read->naming, "random");
  EXPECT_TRUE(read->publicRead);

  Destination::removeFrom(domain);
  EXPECT_EQ(Value(domain).description(), Value(Dictionary{{"Other", Value("kept")}}).description());
  EXPECT_FALSE(Destination::settingsIn(domain));
  EXPECT_EQ(Destination::settingsIn({{Destination::URLKey, Value("sftp://me@host/")}})->naming,
            "own");
}

}  // namespace
