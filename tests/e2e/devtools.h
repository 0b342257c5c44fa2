// Headless Chromium driven over the DevTools protocol, as a person uses a
// page: it loads addresses, clicks where an element is drawn, types, presses
// Enter, and saves downloads into a folder. Chromium reaches nothing but
// loopback, and is ended if it hangs.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/pipe_process.h"

namespace kbpush::e2e {

// Chromium's flags for a test: headless, a profile under `home`, no proxy,
// no lookups but the ones `resolverRules` maps.
std::vector<std::string> chromiumFlags(const std::filesystem::path& home,
                                       const std::string& resolverRules);

class DevTools {
 public:
  // Starts Chromium with a profile under `home` and one page open; fails
  // with the reason when Chromium cannot run here. `resolverRules` maps the
  // names it may look up ("MAP * ~NOTFOUND" resolves none).
  static base::Result<std::unique_ptr<DevTools>> launch(
      const std::filesystem::path& home, const std::string& resolverRules = "MAP * ~NOTFOUND");
  ~DevTools();
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  // Loads `url` and waits for the page to have loaded.
  void open(const std::string& url);
  // Presses and releases the mouse over the middle of the first element
  // `selector` names, as drawn; `loads` waits for the page it leads to.
  enum class Then { staysHere, loadsPage };
  void click(const std::string& selector, Then then = Then::loadsPage);
  // Clicks into the field and types `text` into it.
  void type(const std::string& selector, const std::string& text);
  // Enter in the focused field; a form there is sent.
  void pressEnter();
  // The value of a JavaScript expression, read from the page.
  nlohmann::json evaluate(const std::string& expression);
  std::string text(const std::string& selector);
  std::string location() { return evaluate("location.href"); }
  // Saves downloads into `folder` from here on.
  void downloadInto(const std::filesystem::path& folder);
  // Waits for a download that was started to have been written; its
  // suggested file name.
  std::string awaitDownload();

 private:
  DevTools(base::PipeProcess chromium, int port, std::string browserPath);
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      bool onPage = true);
  nlohmann::json awaitEvent(const std::string& method);
  nlohmann::json receive();

  struct Socket;
  base::PipeProcess chromium_;
  std::thread drain_;
  std::unique_ptr<Socket> socket_;
  std::string session_;
  int nextId_ = 1;
  std::deque<nlohmann::json> events_;
};

}  // namespace kbpush::e2e
