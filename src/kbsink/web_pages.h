// kbsink's pages for a person with a browser: the repositories it holds,
// one repository's documents a page at a time, one document's content.
// With a token, a form at /login takes it once and leaves a session cookie;
// the cookie opens the pages only, never the API.
#pragma once

#include <string>
#include <string_view>

#include "document_store.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace kbpush::kbsink {

class WebPages {
 public:
  // An empty token leaves the pages open, as it leaves the API.
  WebPages(DocumentStore& store, std::string token);

  // The bound port names the cookie: browsers send a cookie to every port
  // of a host, and two kbsinks side by side must not take each other's.
  void setPort(int port);

  static bool isPagePath(std::string_view path);

  // Answers a request for a page; `reader` reads the body of POST /login
  // and is null for the other methods.
  void serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) const;

  // The reply for a page asked for under a Host that is not loopback.
  void refuseHost(httplib::Response& res) const;

 private:
  bool signedIn(const httplib::Request& req) const;
  void login(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) const;
  void repositories(const httplib::Request& req, httplib::Response& res) const;
  void documents(const httplib::Request& req, httplib::Response& res) const;
  void document(const httplib::Request& req, httplib::Response& res) const;

  DocumentStore& store_;
  const std::string token_;
  // Random for each run, so the cookie says nothing about the token and
  // ends with the process.
  const std::string session_;
  std::string cookieName_ = "kbsink_session";
};

}  // namespace kbpush::kbsink
