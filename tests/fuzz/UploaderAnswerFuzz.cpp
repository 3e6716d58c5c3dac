// An image host's answer as custom uploaders read it: JSON paths, XPath, regular expressions (of
// the file's RegexList too), header fields and the whole answer, in both template syntaxes. The
// input's first byte chooses the uploader and its second the status; then come the answer's header
// lines, a blank line and its body (without a blank line it is all body).
// Invariants: an answer gives http(s) addresses that carry no secret of the uploader outside their
// host, even percent-encoded, or a failure of one line that names the status and holds no secret.
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/UploaderChecks.h"

using fuzz_support::shown;

namespace {

const std::string kFileName = "Picture 1.png";
const int kStatuses[] = {200, 201, 204, 302, 400, 413, 500};

// Each holds the secrets 0123456789abcdef (a header) and k3y-s3cr3t/+=value (an argument).
const char* const kUploaders[] = {
    R"~({"Version": "15.0.0", "RequestURL": "https://up.example/api/upload", "Body":
        "MultipartFormData", "FileFormName": "file", "Headers": {"Authorization":
        "0123456789abcdef"}, "Arguments": {"key": "k3y-s3cr3t/+=value"},
        "URL": "{json:files[0].url}", "ThumbnailURL": "{json:$.files[0]['thumb']}",
        "DeletionURL": "https://up.example/delete/{json:files[0].delete}",
        "ErrorMessage": "{json:error.message}"})~",
    R"~({"Version": "15.0.0", "RequestURL": "https://up.example/upload.xml", "FileFormName": "f",
        "Headers": {"X-Api-Key": "0123456789abcdef"}, "Arguments": {"key": "k3y-s3cr3t/+=value"},
        "URL": "{xml:/rsp/image/url}", "ThumbnailURL": "{xml://thumb}",
        "ErrorMessage": "{xml:/rsp/err/@msg}"})~",
    R"~({"Version": "15.0.0", "RequestURL": "https://up.example/u", "FileFormName": "f",
        "Headers": {"Authorization": "0123456789abcdef"}, "Arguments": {"key":
        "k3y-s3cr3t/+=value"}, "URL": "{regex:(https?://[^\"\\s<>]+)|1}",
        "DeletionURL": "{regex:delete=(?<token>\\w+)|token}", "ErrorMessage": "{response}"})~",
    R"~({"Version": "13.7.0", "RequestURL": "https://up.example/u", "FileFormName": "f",
        "Headers": {"Authorization": "0123456789abcdef"}, "Arguments": {"key":
        "k3y-s3cr3t/+=value"}, "RegexList": ["(https://[^\"]+)", "id=(\\d+)"],
        "URL": "$regex:1,1$", "ThumbnailURL": "https://up.example/t/$2,1$.png",
        "ErrorMessage": "$json:error$"})~",
    R"~({"RequestURL": "https://user:0123456789abcdef@up.example/u", "FileFormName": "f",
        "Arguments": {"key": "k3y-s3cr3t/+=value"}, "ResponseType": "LocationHeader"})~",
    R"~({"Version": "15.0.0", "RequestURL": "https://up.example/u", "Body": "Binary",
        "Headers": {"Authorization": "0123456789abcdef", "X-Key": "k3y-s3cr3t/+=value"},
        "URL": "{header:Location}", "ThumbnailURL": "{responseurl}",
        "DeletionURL": "https://up.example/d/{base64:{json:id}}",
        "ErrorMessage": "{header:X-Error}"})~",
};

std::map<std::string, std::string> headerFields(std::string_view lines) {
  std::map<std::string, std::string> fields;
  for (std::string_view line : fuzz_support::split(lines, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::size_t value = std::min(line.find_first_not_of(' ', colon + 1), line.size());
    fields.emplace(line.substr(0, colon), line.substr(value));
  }
  return fields;
}

const CustomUploader& uploader(std::size_t which) {
  static const std::vector<CustomUploader> uploaders = [] {
    std::vector<CustomUploader> loaded;
    for (const char* file : kUploaders) {
      auto read = CustomUploader::parse(file);
      if (const auto* failure = std::get_if<CustomUploader::Failure>(&read))
        fuzz_support::broken("a fixed uploader is refused: " + failure->reason);
      loaded.push_back(std::get<CustomUploader>(std::move(read)));
    }
    return loaded;
  }();
  return uploaders[which % uploaders.size()];
}

}  // namespace

FUZZ_TARGET_CHOOSING(choice, input) {
  if (input.empty()) return;
  const std::size_t which = choice % std::size(kUploaders);
  const int status = kStatuses[std::uint8_t(input[0]) % std::size(kStatuses)];
  const std::string_view rest = input.substr(1);
  const std::size_t blank = rest.find("\r\n\r\n");
  const std::string_view body = blank == std::string_view::npos ? rest : rest.substr(blank + 4);
  const std::string url = "https://up.example/u";
  const CustomUploader::Answer answer{status,
                                      blank == std::string_view::npos
                                          ? std::map<std::string, std::string>()
                                          : headerFields(rest.substr(0, blank)),
                                      platform::Data(body.begin(), body.end()), url};
  const QUrl request(QString::fromUtf8(kUploaders[which]).contains("user:")
                         ? "https://user:0123456789abcdef@up.example/u"
                         : "https://up.example/u");
  fuzz_support::checkAnswerRead(uploader(which).linksForAnswer(answer, kFileName),
                                {"0123456789abcdef", "k3y-s3cr3t/+=value"}, status, request);
}
