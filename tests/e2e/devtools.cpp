/*
 * Starts Chromium, learns from its standard error where its DevTools endpoint listens, and drives
 * one page over a single blocking WebSocket. Commands go out numbered, and messages are read until
 * the reply with that number arrives; events met on the way are queued in events_, where the
 * waiting methods look first. Actions that may load a page empty that queue beforehand, so an old
 * load event is not taken for the new one. A second thread only empties Chromium's output; the
 * socket and the queue have no lock and belong to the calling thread.
 */
#include "e2e/devtools.h"

#include <signal.h>

#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/process.h"

namespace kbpush::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;

// A step that cannot be done fails the test where it stands: the test body
// catches nothing, and GoogleTest reports the text.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("browser: " + what);
}

constexpr std::string_view kListening = "DevTools listening on ws://";

}  // namespace

// The EXCLUDE rule keeps loopback reachable even when `resolverRules` maps every name to nothing,
// so pages served by the test itself still load.
std::vector<std::string> chromiumFlags(const std::filesystem::path& home,
                                       const std::string& resolverRules) {
  return {"--headless=new",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-dev-shm-usage",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-extensions",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-default-apps",
          "--disable-breakpad",
          "--no-proxy-server",
          "--password-store=basic",
          "--host-resolver-rules=" + resolverRules + ", EXCLUDE 127.0.0.1",
          "--user-data-dir=" + (home / "profile").string()};
}

// Defined here so that the header needs no Boost. `ws` is built on `io`, so `io` must stay
// declared first: it is then constructed before the stream and destroyed after it.
struct DevTools::Socket {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
};

base::Result<std::unique_ptr<DevTools>> DevTools::launch(const std::filesystem::path& home,
                                                         const std::string& resolverRules) {
  auto chromium = base::findProgram("chromium", base::programSearchPath());
  if (!chromium) {
    return base::fail("chromium is not installed (scripts/setup.sh --test installs it)");
  }
  auto timeout = base::findProgram("timeout", base::programSearchPath());
  if (!timeout) {
    return base::fail("timeout is not installed");
  }
  // `timeout` ends a Chromium that hangs, which ends every read below too.
  std::vector<std::string> argv = {*timeout, "--kill-after=5", "100", *chromium};
  for (std::string& flag : chromiumFlags(home, resolverRules)) {
    argv.push_back(std::move(flag));
  }
  // Port 0 lets Chromium pick a free port, so tests can run side by side; the port chosen is known
  // only from the line read below.
  argv.insert(argv.end(),
              {"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"});
  auto started =
      base::PipeProcess::start(argv[0], argv, base::ChildInput::kNone, base::ChildErrors::kPipe,
                               // A UTF-8 locale, as a person's desktop has: in the C
                               // locale of a bare container Chromium can name no
                               // downloaded file beyond ASCII.
                               {.extraEnv = {{"HOME", home.string()}, {"LC_ALL", "C.UTF-8"}}});
  if (!started) {
    return std::unexpected(started.error());
  }
  base::PipeProcess process = std::move(*started);
  std::string err;
  char buffer[4096];
  std::size_t at = std::string::npos;
  // A read may end in the middle of the line, so finding the marker is not enough: the loop goes
  // on until the newline after it has arrived too, or the port or path could be cut short.
  while ((at = err.find(kListening)) == std::string::npos || err.find('\n', at) == err.npos) {
    auto chunk = process.readEither(buffer, sizeof(buffer));
    if (!chunk || chunk->size == 0) {
      // Reports only the end of the output: of 2500 characters, those from index 500 on.
      return base::failf("chromium cannot start: {}",
                         err.substr(err.size() > 2000 ? err.size() - 2000 : 0));
    }
    err.append(buffer, chunk->size);
  }
  const std::string address =
      err.substr(at + kListening.size(), err.find('\n', at) - at - kListening.size());
  // The address reads host:port/path. With the colon at index 9 and the slash at 15, the port is
  // the 5 characters from index 10, and everything from the slash on is the path for the
  // handshake.
  const auto colon = address.find(':');
  const auto slash = address.find('/');
  const int port = std::stoi(address.substr(colon + 1, slash - colon - 1));
  return std::unique_ptr<DevTools>(new DevTools(std::move(process), port, address.substr(slash)));
}

DevTools::DevTools(base::PipeProcess chromium, int port, std::string browserPath)
    : chromium_(std::move(chromium)), socket_(std::make_unique<Socket>()) {
  // Chromium writes to its standard error all along; a full pipe would stop it.
  drain_ = std::thread([this] {
    char buffer[4096];
    while (true) {
      auto chunk = chromium_.readEither(buffer, sizeof(buffer));
      if (!chunk || chunk->size == 0) {
        return;
      }
    }
  });
  beast::error_code ec;
  socket_->ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (!ec) {
    socket_->ws.handshake(fmt::format("127.0.0.1:{}", port), browserPath, ec);
  }
  if (ec) {
    fail("cannot reach the DevTools endpoint: " + ec.message());
  }
  // Allows messages up to 256 MiB, above Beast's default limit; a larger one fails the read.
  socket_->ws.read_message_max(256 << 20);
  // These two calls address the browser, not a page, as session_ is still empty. With "flatten",
  // the page's messages share this socket and are told apart by their sessionId.
  const json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
  const json attached = call("Target.attachToTarget",
                             {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
  session_ = attached.at("sessionId");
  // Without this Chromium sends no Page events, and every wait for a load would hang.
  call("Page.enable");
}

DevTools::~DevTools() {
  beast::error_code ec;
  // The order matters: the signal ends the process, which closes its output, which lets the
  // draining thread return. Joining before the signal would block on a Chromium that is still
  // running.
  socket_->ws.next_layer().close(ec);
  chromium_.signal(SIGTERM);
  drain_.join();
  chromium_.wait();
}

json DevTools::receive() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  socket_->ws.read(buffer, ec);
  if (ec) {
    fail("the DevTools connection ended: " + ec.message());
  }
  return json::parse(beast::buffers_to_string(buffer.data()));
}

json DevTools::call(const std::string& method, json params, bool onPage) {
  const int id = nextId_++;
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (onPage) {
    message["sessionId"] = session_;
  }
  beast::error_code ec;
  socket_->ws.write(asio::buffer(message.dump()), ec);
  if (ec) {
    fail(method + ": " + ec.message());
  }
  while (true) {
    json reply = receive();
    if (!reply.contains("id")) {
      // Kept, not dropped: a load event can arrive before the reply to the command that caused it.
      events_.push_back(std::move(reply));
      continue;
    }
    if (reply.at("id") != id) {
      continue;
    }
    if (reply.contains("error")) {
      fail(method + ": " + reply.at("error").dump());
    }
    return reply.value("result", json::object());
  }
}

// Takes events in order of arrival and discards those before the match, so waits must be made in
// the order the events occur.
json DevTools::awaitEvent(const std::string& method) {
  while (true) {
    while (!events_.empty()) {
      json event = std::move(events_.front());
      events_.pop_front();
      if (event.value("method", "") == method) {
        return event.value("params", json::object());
      }
    }
    events_.push_back(receive());
  }
}

void DevTools::open(const std::string& url) {
  events_.clear();
  call("Page.navigate", {{"url", url}});
  awaitEvent("Page.loadEventFired");
}

json DevTools::evaluate(const std::string& expression) {
  const json result =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (result.contains("exceptionDetails")) {
    fail(expression + ": " + result.at("exceptionDetails").dump());
  }
  // An expression that yields undefined has no "value" in the result and comes back as null.
  return result.at("result").value("value", json());
}

std::string DevTools::text(const std::string& selector) {
  // Dumping the selector as JSON makes it a quoted JavaScript string, so quotes inside it, as in
  // a[href="x"], do not end the literal. Null is kept for a missing element; an empty one gives
  // "".
  const json value = evaluate(
      fmt::format("(() => {{ const e = document.querySelector({}); return e ? e.textContent : "
                  "null; }})()",
                  json(selector).dump()));
  if (value.is_null()) {
    fail("no element " + selector + " on " + location());
  }
  return value;
}

void DevTools::click(const std::string& selector, Then then) {
  // Mouse events take viewport coordinates, so the element is scrolled into view before it is
  // measured. A box at x 100 and 40 wide is clicked at 120.
  const json where = evaluate(
      fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return null; "
                  "e.scrollIntoView({{block: 'center'}}); const r = e.getBoundingClientRect(); "
                  "return [r.x + r.width / 2, r.y + r.height / 2]; }})()",
                  json(selector).dump()));
  if (where.is_null()) {
    fail("no element " + selector + " to click on " + location());
  }
  events_.clear();
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    call("Input.dispatchMouseEvent",
         {{"type", type}, {"x", where[0]}, {"y", where[1]}, {"button", "left"}, {"clickCount", 1}});
  }
  // A click that starts a download needs Then::staysHere: waiting for a load here would discard
  // the download's events.
  if (then == Then::loadsPage) {
    awaitEvent("Page.loadEventFired");
  }
}

void DevTools::type(const std::string& selector, const std::string& text) {
  // The click gives the field the focus, which is where the inserted text goes.
  click(selector, Then::staysHere);
  call("Input.insertText", {{"text", text}});
}

void DevTools::pressEnter() {
  events_.clear();
  for (const char* type : {"keyDown", "keyUp"}) {
    json key = {{"type", type},
                {"key", "Enter"},
                {"code", "Enter"},
                {"windowsVirtualKeyCode", 13},
                {"nativeVirtualKeyCode", 13}};
    if (std::string_view(type) == "keyDown") {
      // The carriage return makes the key press act as typed input, which is what submits a form.
      key["text"] = "\r";
    }
    call("Input.dispatchKeyEvent", key);
  }
  // Enter must lead to a new page, or this waits until Chromium is ended.
  awaitEvent("Page.loadEventFired");
}

void DevTools::downloadInto(const std::filesystem::path& folder) {
  // Must run before awaitDownload, which relies on the events enabled here.
  call("Browser.setDownloadBehavior",
       {{"behavior", "allow"}, {"downloadPath", folder.string()}, {"eventsEnabled", true}}, false);
}

std::string DevTools::awaitDownload() {
  const json begun = awaitEvent("Browser.downloadWillBegin");
  while (true) {
    // Other states, such as a download in progress, just lead to the next event. Progress is not
    // matched to the download that began, so run one at a time.
    const json progress = awaitEvent("Browser.downloadProgress");
    if (progress.value("state", "") == "completed") {
      return begun.value("suggestedFilename", "");
    }
    if (progress.value("state", "") == "canceled") {
      fail("the download was canceled");
    }
  }
}

}  // namespace kbpush::e2e
