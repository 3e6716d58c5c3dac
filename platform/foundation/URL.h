// URLs: file URLs of paths and URLs made from text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class NSURL {
 public:
  // A file URL of a path, a relative one taken from the working folder; a folder's URL ends in
  // '/' (the path is looked at).
  static NSURL fileURLWithPath(const std::string& path);
  static NSURL fileURLWithPath(const std::string& path, bool isDirectory);
  // A URL made from text, optionally relative to a base; nullopt when the text is no
  // well-formed URL reference in printable ASCII, or names no URL once resolved against the base.
  static std::optional<NSURL> URLWithString(const std::string& text);
  static std::optional<NSURL> URLWithString(const std::string& text, const NSURL& base);

  // The text of the URL as given, without its base.
  const std::string& relativeString() const { return string_; }
  // The full text: the text as given, or resolved against the base (RFC 3986) if it has one.
  std::string absoluteString() const;
  // The path of the relative text, percent-decoded ("ScreenCapture.strings" for a resource
  // relative to its folder).
  std::string relativePath() const;
  // The decoded path of the absolute URL, without a trailing '/' (except for "/").
  std::string path() const;
  // The scheme of the absolute URL in lower case, "" for a relative reference.
  std::string scheme() const;
  bool isFileURL() const { return scheme() == "file"; }
  std::string description() const { return absoluteString(); }

  bool operator==(const NSURL& other) const { return absoluteString() == other.absoluteString(); }

 private:
  std::string string_;
  std::shared_ptr<const NSURL> base_;
};

// Where the authority of an address ("scheme://user:password@host:port/...") lies in its text,
// as RFC 3986's delimiters place it: [start, hostStart) is the user information with its '@',
// [hostStart, hostEnd) the host, [hostEnd, end) the port with its ':'. The text need not be
// well formed, so that credentials are found in any address; nullopt without a "://".
struct URLAuthoritySpan {
  size_t start = 0;
  size_t hostStart = 0;
  size_t hostEnd = 0;
  size_t end = 0;
};
std::optional<URLAuthoritySpan> authoritySpanOf(std::string_view address);

}  // namespace platform
