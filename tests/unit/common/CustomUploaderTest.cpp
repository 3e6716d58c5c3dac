// Custom uploader files: which files are refused and with which line, the exact request each body
// kind makes, the addresses each kind of answer gives or why it fails, and the secrets kept out of
// every text.
#include <gtest/gtest.h>

#include <set>

#include "common/CustomUploader.h"
#include "tests/support/TestSupport.h"

using testing_support::TempDir;
using testing_support::writeFile;
using Answer = CustomUploader::Answer;
using Links = CustomUploader::Links;

namespace {

platform::Data bytes(std::string_view text) {
  return platform::Data(text.begin(), text.end());
}

std::string text(const platform::Data& data) {
  return std::string(data.begin(), data.end());
}

std::string outcome(const std::variant<CustomUploader, CustomUploader::Failure>& loaded) {
  const auto* failure = std::get_if<CustomUploader::Failure>(&loaded);
  return failure ? failure->reason : "loaded";
}

CustomUploader uploader(const std::string& file) {
  auto loaded = CustomUploader::parse(file);
  if (const auto* failure = std::get_if<CustomUploader::Failure>(&loaded))
    ADD_FAILURE() << "refused: " << failure->reason;
  return std::get<CustomUploader>(std::move(loaded));
}

// A file of the newer syntax that sends the file under "file", with the fields given.
std::string newer(const std::string& fields) {
  return R"~({"Version": "14.1.0", "RequestURL": "https://up.example/upload",
             "FileFormName": "file", )~" +
         fields + "}";
}

std::string older(const std::string& fields) {
  return R"~({"Version": "13.4.0", "RequestURL": "https://up.example/upload",
             "FileFormName": "file", )~" +
         fields + "}";
}

std::string outcome(const std::variant<Links, CustomUploader::Failure>& read) {
  if (const auto* failure = std::get_if<CustomUploader::Failure>(&read)) return failure->reason;
  const auto& links = std::get<Links>(read);
  return links.url + " | " + links.thumbnailURL + " | " + links.deletionURL;
}

Answer answer(int status, std::string body, std::map<std::string, std::string> fields = {},
              std::string url = "https://up.example/upload") {
  return Answer{status, std::move(fields), bytes(body), std::move(url)};
}

TEST(CustomUploader, RefusesEachFaultyFileWithOneLineNamingTheField) {
  const std::string big =
      "{\"Name\": \"" + std::string(CustomUploader::FileBytesLimit, 'x') + "\"}";
  std::string deep = "x";
  for (int i = 0; i < 17; ++i) deep = "{base64:" + deep + "}";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"~({"RequestURL": )~", "not JSON: unterminated object at offset 15"},
      {"[]", "not a JSON object"},
      {big, "larger than 1048576 bytes"},
      {R"~({"Version": 14})~", "Version: expected a string"},
      {R"~({"Version": "latest"})~", "Version: expected a version such as 14.0.0"},
      {R"~({"DestinationType": "URLShortener, TextUploader"})~",
       "DestinationType: 'URLShortener, TextUploader' takes no images"},
      {R"~({"DestinationType": "ImageUploader, Printer"})~",
       "DestinationType: unknown type 'Printer'"},
      {newer(R"~("RequestMethod": "GET")~"),
       "RequestMethod: GET is not supported: a file needs a body"},
      {older(R"~("RequestType": "delete")~"),
       "RequestType: DELETE is not supported: a file needs a body"},
      {newer(R"~("RequestMethod": "FETCH")~"), "RequestMethod: unknown method 'FETCH'"},
      {R"~({"FileFormName": "file"})~", "RequestURL: missing"},
      {R"~({"RequestURL": "Webhook URL", "FileFormName": "file"})~",
       "RequestURL: not an http or https address"},
      {R"~({"RequestURL": "ftp://up.example/", "FileFormName": "file"})~",
       "RequestURL: not an http or https address"},
      {R"~({"RequestURL": ["https://up.example/"]})~", "RequestURL: expected a string"},
      {R"~({"RequestURL": "https://up.example/"})~",
       "Body: missing, and no FileFormName to send the file under"},
      {newer(R"~("Body": "None")~"), "Body: None cannot carry an image"},
      {newer(R"~("Body": "FormURLEncoded", "Arguments": {"name": "{filename}"})~"),
       "Body: FormURLEncoded cannot carry an image"},
      {newer(R"~("Body": "json", "Data": "{\"name\": \"{filename}\"}")~"),
       "Body: JSON cannot carry an image"},
      {older(R"~("RequestFormat": "XML")~"), "RequestFormat: XML cannot carry an image"},
      {newer(R"~("Body": "Carrier pigeon")~"), "Body: unknown body 'Carrier pigeon'"},
      {newer(R"~("Body": "Carrier\r\npigeon")~"), "Body: unknown body 'Carrier  pigeon'"},
      {newer(R"~("Body": "MultipartFormData", "FileFormName": "")~"),
       "FileFormName: missing: MultipartFormData sends the file under it"},
      {newer(R"~("Headers": ["Authorization"])~"), "Headers: expected an object"},
      {newer(R"~("Arguments": {"album": {"id": 1}})~"), "Arguments.album: expected a string"},
      {newer(R"~("Headers": {"X Key": "1"})~"), "Headers: 'X Key' is no header field name"},
      {newer(R"~("RegexList": "(.+)")~"), "RegexList: expected an array"},
      {older(R"~("RegexList": ["(.+)", 2])~"), "RegexList[2]: expected a string"},
      {older(R"~("RegexList": ["(.+"])~"),
       "RegexList[1]: regex '(.+': missing closing parenthesis at offset 3"},
      {newer(R"~("ResponseType": "Telepathy")~"), "ResponseType: unknown type 'Telepathy'"},
      {newer(R"~("URL": "https://{input}.example/")~"),
       "URL: uses {input}, which needs a person at the keyboard"},
      {older(R"~("Arguments": {"title": "$prompt:Title|Screenshot$"})~"),
       "Arguments.title: uses $prompt$, which needs a person at the keyboard"},
      {newer(R"~("Headers": {"Host": "{select:a.example|b.example}"})~"),
       "Headers.Host: uses {select}, which needs a person at the keyboard"},
      {newer(R"~("ThumbnailURL": "{inputbox:Address}")~"),
       "ThumbnailURL: uses {inputbox}, which needs a person at the keyboard"},
      {newer(R"~("URL": "{jsonpath:url}")~"), "URL: unknown call {jsonpath}"},
      {newer(R"~("URL": "{json:files[0].url")~"), "URL: {json} is not closed"},
      {newer(R"~("URL": "{json:files[*].url}")~"),
       "URL: JSON path 'files[*].url': '[*]' is not an index or a quoted name"},
      {newer(R"~("URL": "{json:data..url}")~"),
       "URL: JSON path 'data..url': recursive descent is not supported"},
      {newer(R"~("URL": "{xml:/files/file[}")~"), "URL: XPath '/files/file[': Invalid expression"},
      {newer(R"~("URL": "{regex:href=\"(.+)\"|2}")~"), "URL: regex 'href=\"(.+)\"' has no group 2"},
      {newer(R"~("URL": "{regex:(?<id>\\d+)|name}")~"),
       "URL: regex '(?<id>\\d+)' has no group name"},
      {newer(R"~("URL": "{json:{response}|{regex:x}}")~"),
       "URL: {json} takes no call in that argument"},
      {newer(R"~("URL": "{response:body}")~"), "URL: {response} takes 0 arguments, not 1"},
      {newer(R"~("URL": "{json:a|b|c}")~"), "URL: {json} takes 1 to 2 arguments, not 3"},
      {older(R"~("RegexList": ["(.+)"], "URL": "$regex:2$")~"),
       "URL: $regex:2$ names no regex of the RegexList"},
      {older(R"~("RegexList": ["(.+)"], "URL": "$1,2$")~"), "URL: regex '(.+)' has no group 2"},
      {older(R"~("URL": "$3,1$")~"), "URL: $3,1$ names no regex of the RegexList"},
      {newer(R"~("RequestURL": "https://up.example/{json:folder}")~"),
       "RequestURL: reads the answer, which does not exist when the request is made"},
      {newer(R"~("Headers": {"X-Id": "{header:Location}"})~"),
       "Headers.X-Id: reads the answer, which does not exist when the request is made"},
      {newer(R"~("URL": ")~" + deep + "\""), "URL: calls nest too deeply"},
  };
  for (const auto& [file, reason] : rows) {
    SCOPED_TRACE(file.substr(0, 120));
    EXPECT_EQ(outcome(CustomUploader::parse(file)), reason);
  }
}

TEST(CustomUploader, LoadsAFileByItsPathAndNamesItByNameElseByHost) {
  TempDir folder;
  writeFile(folder.file("named.sxcu"), newer(R"~("Name": " My\nhost\t")~"));
  writeFile(folder.file("unnamed.sxcu"),
            R"~({"RequestURL": "https://me:pw@img.example:8080/up", "FileFormName": "f"})~");
  writeFile(folder.file("huge.sxcu"), std::string(CustomUploader::FileBytesLimit + 1, ' '));
  const auto named = CustomUploader::load(folder.file("named.sxcu"));
  ASSERT_EQ(outcome(named), "loaded");
  EXPECT_EQ(std::get<CustomUploader>(named).name(), "My host");
  const auto unnamed = CustomUploader::load(folder.file("unnamed.sxcu"));
  ASSERT_EQ(outcome(unnamed), "loaded");
  EXPECT_EQ(std::get<CustomUploader>(unnamed).name(), "img.example");
  EXPECT_EQ(outcome(CustomUploader::load(folder.file("huge.sxcu"))),
            folder.file("huge.sxcu") + ": larger than 1048576 bytes");
  EXPECT_EQ(outcome(CustomUploader::load(folder.file("absent.sxcu"))),
            folder.file("absent.sxcu") + ": cannot be read");
}

const std::string Png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string Jpeg = "\xff\xd8\xff\xe0jfif";

std::string part(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

// Each body kind, both syntaxes and the oldest files (no Body, no Version), byte for byte.
TEST(CustomUploader, SendsTheFileAsEachBodyKindSays) {
  const std::string b = "KapshoFormBoundary0";
  struct Row {
    std::string file, fileName, bytes, method, url;
    std::map<std::string, std::string> fields;
    std::string body;
  };
  const std::vector<Row> rows = {
      {newer(R"~("RequestMethod": "put", "Parameters": {"key": "a b&c", "album": "x/y"},
                 "Headers": {"Authorization": "Bearer {base64:me:pw}", "content-type": "text/plain",
                             "Content-Length": "5"},
                 "Body": "MultipartFormData", "Arguments": {"title": "{filename}", "tag": "shot"})~"),
       "Picture 1.png",
       Png,
       "PUT",
       "https://up.example/upload?album=x%2Fy&key=a%20b%26c",
       {{"Authorization", "Bearer bWU6cHc="},
        {"Content-Type", "multipart/form-data; boundary=" + b}},
       part(b, "tag", "shot") + part(b, "title", "Picture 1.png") + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Picture 1.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" +
           Png + "\r\n--" + b + "--\r\n"},
      {newer(
           R"~("Body": "Binary", "Headers": {"X-Name": "{filename}", "X-Literal": "\\{filename\\} \\| \\\\"})~"),
       "evil\"\r\nX-Evil: 1.jpg",
       Jpeg,
       "POST",
       "https://up.example/upload",
       {{"X-Name", "evil\"  X-Evil: 1.jpg"},
        {"X-Literal", "{filename} | \\"},
        {"Content-Type", "image/jpeg"}},
       Jpeg},
      {newer(R"~("Body": "binary", "Headers": {"content-type": "image/x-mine"})~"),
       "a",
       "plain",
       "POST",
       "https://up.example/upload",
       {{"content-type", "image/x-mine"}},
       "plain"},
      {R"~({"RequestURL": "https://up.example/u.php?d=1#top", "FileFormName": "img",
            "Parameters": {"k": "v"}, "Arguments": {"n": "$filename$"},
            "Headers": {"X-Literal": "\\$filename\\$ {filename}"}})~",
       "s.gif",
       "GIF89a",
       "POST",
       "https://up.example/u.php?d=1&k=v#top",
       {{"X-Literal", "$filename$ {filename}"},
        {"Content-Type", "multipart/form-data; boundary=" + b}},
       part(b, "n", "s.gif") + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"img\"; filename=\"s.gif\"\r\n"
           "Content-Type: image/gif\r\n\r\nGIF89a\r\n--" +
           b + "--\r\n"},
      {R"~({"RequestURL": "https://up.example/u", "RequestFormat": "Binary",
            "Headers": {"X-T": "{filename}"}})~",
       "s.webp",
       "RIFF\x10\x01\x01\x01WEBPVP8 ",
       "POST",
       "https://up.example/u",
       {{"X-T", "s.webp"}, {"Content-Type", "image/webp"}},
       "RIFF\x10\x01\x01\x01WEBPVP8 "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto request = uploader(row.file).requestForFile(bytes(row.bytes), row.fileName);
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.url, row.url);
    EXPECT_EQ(request.headerFields, row.fields);
    EXPECT_EQ(text(request.body), row.body);
  }
}

TEST(CustomUploader, ChoosesABoundaryThatNoPartOfTheBodyHolds) {
  const auto request =
      uploader(newer(R"~("Arguments": {"note": "KapshoFormBoundary3"})~"))
          .requestForFile(bytes("KapshoFormBoundary0 KapshoFormBoundary1x KapshoFormBoundary21"),
                          "KapshoFormBoundary5.png");
  EXPECT_EQ(request.headerFields.at("Content-Type"),
            "multipart/form-data; boundary=KapshoFormBoundary4");
}

TEST(CustomUploader, PicksEachChoiceOfRandom) {
  const CustomUploader newerFile =
      uploader(newer(R"~("Headers": {"Host": "{random:a|b|{filename}}"})~"));
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i)
    seen.insert(newerFile.requestForFile(bytes(Png), "c").headerFields.at("Host"));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(uploader(older(R"~("Headers": {"Host": "$random:only$"})~"))
                .requestForFile(bytes(Png), "c")
                .headerFields.at("Host"),
            "only");
}

// Each kind of call that reads the answer, in both syntaxes, and what older files' ResponseType
// makes of an empty URL.
TEST(CustomUploader, ReadsTheAddressesEachKindOfAnswerGives) {
  const std::string files = R"~({"files": [{"url": "https://i.example/a.png",
                                             "thumb": "https://i.example/t/a.png"}]})~";
  struct Row {
    std::string file;
    Answer answer;
    std::string links;
  };
  const std::vector<Row> rows = {
      {newer(R"~("URL": "{json:files[0].url}", "ThumbnailURL": "{json:$.files[0].thumb}")~"),
       answer(201, files), "https://i.example/a.png | https://i.example/t/a.png | "},
      {older(R"~("URL": "$json:['attachments'][0]['url']$")~"),
       answer(200, R"~({"attachments": [{"url": "https://cdn.example/x.png"}]})~"),
       "https://cdn.example/x.png |  | "},
      {newer(
           R"~("URL": "https://i.example/{json:id}.png", "DeletionURL": "https://i.example/d/{json:ok}")~"),
       answer(200, R"~({"id": 42, "ok": true})~"),
       "https://i.example/42.png |  | https://i.example/d/true"},
      {newer(R"~("URL": "{xml:/files/file[2]/url}")~"),
       answer(200,
              "<?xml version=\"1.0\"?><files><file><url>https://i.example/1.png</url></file>"
              "<file><url>https://i.example/2.png</url></file></files>"),
       "https://i.example/2.png |  | "},
      {newer(R"~("URL": "{regex:href=\"(.+?)\"|1}")~"),
       answer(200,
              R"~(<a href="https://i.example/r.png">x</a> <a href="https://i.example/s.png">)~"),
       "https://i.example/r.png |  | "},
      {newer(R"~("URL": "https://i.example/{regex:id=(?<id>\\d+)|id}.png")~"),
       answer(200, "id=77;"), "https://i.example/77.png |  | "},
      {newer(
           R"~("URL": "https://i.example/{regex:(?<id>\\d+)-(\\w+)|1}/{regex:(?<id>\\d+)-(\\w+)|2}")~"),
       answer(200, "42-abc"), "https://i.example/abc/42 |  | "},
      {newer(R"~("URL": "{regex:(?<=url: )\\S+}")~"), answer(200, "url: https://i.example/w.png\n"),
       "https://i.example/w.png |  | "},
      {older(R"~("RegexList": ["(\\w+) (\\w+)", "(?<url>https://\\S+)"],
                 "URL": "https://i.example/$regex:1|1$/$regex:1,2$", "ThumbnailURL": "$2,url$",
                 "DeletionURL": "$regex:2|url$?delete")~"),
       answer(200, "abc def https://i.example/t.png"),
       "https://i.example/abc/def | https://i.example/t.png | https://i.example/t.png?delete"},
      {newer(R"~("URL": "{header:location}")~"),
       answer(200, "", {{"Location", "https://i.example/h.png"}}), "https://i.example/h.png |  | "},
      {newer(R"~("URL": "")~"), answer(200, "https://i.example/b.png\r\n"),
       "https://i.example/b.png |  | "},
      {newer(R"~("URL": "{response}")~"), answer(200, "  https://i.example/c.png"),
       "https://i.example/c.png |  | "},
      {newer(R"~("URL": "{responseurl}")~"), answer(200, "", {}, "https://i.example/final.png"),
       "https://i.example/final.png |  | "},
      {newer(R"~("URL": "https://i.example/{filename}")~"), answer(200, ""),
       "https://i.example/shot.png |  | "},
      {newer(R"~("URL": "{json:{header:X-Meta}|link}")~"),
       answer(200, "", {{"X-Meta", R"~({"link": "https://i.example/n.png"})~"}}),
       "https://i.example/n.png |  | "},
      {older(R"~("ResponseType": "RedirectionURL", "RegexList": ["\\d+"],
                 "ThumbnailURL": "https://i.example/t/$regex:1$.png")~"),
       answer(200, "<html>", {}, "https://i.example/p/12"),
       "https://i.example/p/12 | https://i.example/t/12.png | "},
      {older(R"~("ResponseType": "LocationHeader")~"),
       answer(200, "<html>", {{"location", "https://i.example/l.png"}}),
       "https://i.example/l.png |  | "},
      {R"~({"RequestURL": "https://me:hunter22@up.example/upload", "FileFormName": "f",
            "URL": "$responseurl$"})~",
       answer(200, "", {}, "https://me:hunter22@up.example/i/1.png"),
       "https://up.example/i/1.png |  | "},
      {newer(
           R"~("URL": "{json:url}", "ThumbnailURL": "{json:thumb}", "DeletionURL": "{json:gone}")~"),
       answer(200, R"~({"url": "https://i.example/u.png", "thumb": "ftp://i.example/t.png"})~"),
       "https://i.example/u.png |  | "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(outcome(uploader(row.file).linksForAnswer(row.answer, "shot.png")), row.links);
  }
}

TEST(CustomUploader, FailsAnAnswerWithoutAUsableAddressSayingWhy) {
  const std::string json = R"~("URL": "{json:data.link}", "ErrorMessage": "{json:error}")~";
  const std::string without = "Upload got 200 response without a usable URL ";
  struct Row {
    std::string file;
    Answer answer;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {newer(json), answer(413, R"~({"error": "File too large"})~"),
       "Upload got 413 response: File too large"},
      {newer(json), answer(500, "<h1>Internal error</h1>"), "Upload got 500 response"},
      {newer(json), answer(302, "", {{"Location", "https://i.example/x.png"}}),
       "Upload got 302 response"},
      {newer(json), answer(200, R"~({"ok": true})~"),
       without + "(the answer's JSON has no data.link)"},
      {newer(json), answer(200, R"~({"error": "quota\nexceeded\tfor today"})~"),
       without + "(the answer's JSON has no data.link): quota exceeded for today"},
      {newer(json), answer(200, R"~({"error": ")~" + std::string(300, 'e') + "\"}"),
       without + "(the answer's JSON has no data.link): " + std::string(200, 'e') + "..."},
      {newer(json), answer(200, "\xff\xfe{}"), without + "(the answer is not UTF-8 text)"},
      {newer(R"~("URL": "{xml:/a}")~"), answer(200, "<a>\xc3</a>"),
       without + "(the answer is not UTF-8 text)"},
      {newer(R"~("URL": "{regex:.+}")~"), answer(200, "https://i.example/\xe9"),
       without + "(the answer is not UTF-8 text)"},
      {newer(json), answer(200, "<html>"),
       without + "(the answer is not JSON: illegal value at offset 1)"},
      {newer(json), answer(200, R"~({"data": {"link": "javascript:alert(1)"}})~"),
       without + "('javascript:alert(1)' is not an http or https address)"},
      {newer(json), answer(200, R"~({"data": {"link": "https:///x.png"}})~"),
       without + "('https:///x.png' is not an http or https address)"},
      {newer(json), answer(200, R"~({"data": {"link": "https://i.example:65536/x.png"}})~"),
       without + "('https://i.example:65536/x.png' is not an http or https address)"},
      {newer(json), answer(200, std::string(CustomUploader::AnswerBytesKept + 1, ' ')),
       "Upload got 200 response: the answer is larger than 1048576 bytes"},
      {newer(R"~("URL": "")~"), answer(200, std::string(CustomUploader::AnswerBytesKept, ' ')),
       without + "('' is not an http or https address)"},
      {newer(R"~("URL": "")~"), answer(200, ""), without + "('' is not an http or https address)"},
      {newer(R"~("URL": "{xml:/x}")~"), answer(200, "<!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>"),
       without + "(the answer's XML declares a document type)"},
      {newer(R"~("URL": "{xml:/files/file}")~"), answer(200, "<files/>"),
       without + "(the answer's XML has nothing at /files/file)"},
      {newer(R"~("URL": "{xml:/files}")~"), answer(200, "{\"files\": 1}"),
       without + "(the answer is not XML: Start tag expected, '<' not found)"},
      {newer(R"~("URL": "{regex:id=(\\d+)|1}")~"), answer(200, "id=none"),
       without + "(regex 'id=(\\d+)' matches nothing in the answer)"},
      {newer(R"~("URL": "{regex:(a+)+$}")~"), answer(200, std::string(40, 'a') + "b"),
       without + "(regex '(a+)+$' took too long on the answer)"},
      {newer(R"~("URL": "{header:Location}")~"), answer(201, ""),
       "Upload got 201 response without a usable URL (the answer has no header field Location)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file + " " + std::to_string(row.answer.statusCode));
    EXPECT_EQ(outcome(uploader(row.file).linksForAnswer(row.answer, "shot.png")), row.reason);
  }
}

// Header values, argument and parameter values and the address's user information, as written
// and as a query or form carries them, never leave in a text.
TEST(CustomUploader, KeepsSecretsOutOfEveryText) {
  const CustomUploader secretive = uploader(
      R"~({"Version": "14.0.0", "RequestURL": "https://me:hunter22@up.example/upload?x=1",
           "FileFormName": "f", "Parameters": {"key": "param secret!"},
           "Headers": {"Authorization": "Basic {base64:user:longpassword}"},
           "Arguments": {"apikey": "argument-secret", "flag": "true"},
           "URL": "{json:url}", "ErrorMessage": "{json:error}"})~");
  EXPECT_EQ(secretive.redact("me:hunter22 hunter22 param secret! param%20secret%21 param+secret%21 "
                             "dXNlcjpsb25ncGFzc3dvcmQ= argument-secret true"),
            "*** *** *** *** *** *** *** true");
  const auto request = secretive.requestForFile(bytes(Png), "s.png");
  EXPECT_EQ(request.headerFields.at("Authorization"), "Basic dXNlcjpsb25ncGFzc3dvcmQ=");
  EXPECT_EQ(secretive.redact(request.url), "https://***@up.example/upload?x=1&key=***");
  EXPECT_EQ(outcome(secretive.linksForAnswer(
                answer(401, R"~({"error": "argument-secret is not a key of me:hunter22"})~"), "s")),
            "Upload got 401 response: *** is not a key of ***");
  // However the address percent-encodes it.
  for (const std::string key : {"param%20secret%21", "%70aram%20secret%21"})
    EXPECT_EQ(outcome(secretive.linksForAnswer(
                  answer(200, R"~({"url": "https://i.example/a.png?key=)~" + key + "\"}"), "s")),
              "Upload got 200 response without a usable URL (the address would carry a secret of "
              "the uploader)")
        << key;
  // A value may name the host the files are served from; only outside the host is it a secret.
  const CustomUploader hosted =
      uploader(newer(R"~("Arguments": {"domain": "img.example.org"}, "URL": "{json:url}")~"));
  EXPECT_EQ(outcome(hosted.linksForAnswer(
                answer(200, R"~({"url": "https://img.example.org:8443/a.png"})~"), "s")),
            "https://img.example.org:8443/a.png |  | ");
  EXPECT_EQ(outcome(hosted.linksForAnswer(
                answer(200, R"~({"url": "https://img.example.org/img.example.org.png"})~"), "s")),
            "Upload got 200 response without a usable URL (the address would carry a secret of "
            "the uploader)");
}

// Version 14 and later write {calls}, older versions $calls$; a file without a version is read
// in the syntax its calls use.
TEST(CustomUploader, ReadsEachFileInTheSyntaxOfItsVersion) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"~("Version": "18.0.2", "Headers": {"X-T": "{filename} $TOKEN $filename$"})~",
       "s.png $TOKEN $filename$"},
      {R"~("Version": "13.4.0", "Headers": {"X-T": "{filename} $filename$"})~", "{filename} s.png"},
      {R"~("Headers": {"X-T": "{filename} $filename$"})~", "{filename} s.png"},
      {R"~("Headers": {"X-T": "{filename} $TOKEN"})~", "s.png $TOKEN"},
      {R"~("Headers": {"X-T": "{id}"})~", "{id}"},
  };
  for (const auto& [fields, header] : rows) {
    SCOPED_TRACE(fields);
    EXPECT_EQ(
        uploader(R"~({"RequestURL": "https://up.example/", "FileFormName": "f", )~" + fields + "}")
            .requestForFile(bytes(Png), "s.png")
            .headerFields.at("X-T"),
        header);
  }
}

}  // namespace
