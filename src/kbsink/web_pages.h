// kbsink's pages for a person with a browser: the repositories it holds,
// one repository's documents a page at a time, one document's content and
// its bytes as a download, and search over every document's text.
// With a token, a form at /login takes it once and leaves a session cookie;
// the cookie opens the pages only, never the API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kbsink/document_store.h"
#include "kbsink/http_message.h"

namespace kbpush::kbsink {

struct BodyPlan;

class WebPages {
 public:
  // An empty token leaves the pages open, as it leaves the API.
  WebPages(DocumentStore& store, std::string token);

  // The bound port names the cookie: browsers send a cookie to every port
  // of a host, and two kbsinks side by side must not take each other's.
  void setPort(int port);

  static bool isPagePath(std::string_view path);

  // Answers a request for a page; the body of POST /login is in `req`.
  void serve(const Request& req, Response& res) const;
  // Refuses a sign-in form from the head alone (true), or plans its body.
  bool judgeLoginHead(const Request& req, Response& res, BodyPlan& plan) const;

  // The reply for a page asked for under a Host that is not loopback.
  void refuseHost(Response& res) const;

 private:
  bool signedIn(const Request& req) const;
  void login(const Request& req, Response& res) const;
  void logout(const Request& req, Response& res) const;
  // A form from this server's pages, or one that says nothing of where it
  // comes from (curl): not one whose browser hid its origin and that lacks
  // the pages' form key.
  bool ownForm(const Request& req) const;
  void repositories(const Request& req, Response& res) const;
  void documents(const Request& req, Response& res) const;
  void document(const Request& req, Response& res) const;
  void search(const Request& req, Response& res) const;
  void download(const Request& req, Response& res) const;
  // The document the request names, with up to contentBytes of its content;
  // nullopt once the reply says why there is none.
  std::optional<StoredDocument> namedDocument(const Request& req, Response& res,
                                              std::int64_t contentBytes) const;

  DocumentStore& store_;
  const std::string token_;
  // Random for each run, so the cookie says nothing about the token and
  // ends with the process.
  const std::string session_;
  // Random for each run too: in the pages' forms, which no other site can
  // read, so a form that carries it came from them.
  const std::string formKey_;
  std::string cookieName_ = "kbsink_session";
};

}  // namespace kbpush::kbsink
