// Real HTTP peers on loopback for tests: a server that records every request
// and answers from a script, a listener that never answers, a web proxy
// stand-in, and a port nobody listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace tolvaske::testing_support {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, no query
  std::string target;  // the request target as sent, query included
  httplib::Headers headers;
  httplib::Params params;  // decoded query parameters
  std::string body;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  // The raw query text after "?", empty when there is none.
  std::string query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// An httplib server on 127.0.0.1 at `port`, or at a port of the system's
// choosing when it is 0. Routes are "METHOD /path"; a request without a
// route gets 404 "no route".
class RecordingServer {
 public:
  explicit RecordingServer(int port = 0) {
    const auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
      RouteHandler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(
            {request.method, request.path, request.target, request.headers, request.params, request.body});
        const auto found = routes_.find(request.method + " " + request.path);
        if (found != routes_.end()) handler = found->second;
      }
      if (handler) {
        handler(request, response);
      } else {
        response.status = 404;
        response.set_content("no route", "text/plain");
      }
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    server_.Put(".*", dispatch);
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // httplib's stop() does nothing before the server runs, and the join in
    // the destructor would then wait for ever: a loaded machine may take a
    // while to start the thread.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ~RecordingServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base_url() + path; }

  void on(const std::string& method, const std::string& path, RouteHandler handler) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path] = std::move(handler);
  }

  void reply(const std::string& method, const std::string& path, ScriptedReply reply) {
    on(method, path, [reply](const httplib::Request&, httplib::Response& response) {
      response.status = reply.status;
      if (!reply.body.empty() || !reply.content_type.empty())
        response.set_content(reply.body, reply.content_type.c_str());
    });
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, RouteHandler> routes_;
  std::vector<RecordedRequest> requests_;
};

// A TCP socket bound to 127.0.0.1 at a port of the system's choosing; fd is
// -1 when none could be had.
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
};

inline LoopbackSocket bind_loopback() {
  LoopbackSocket bound;
  bound.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bound.fd < 0 || ::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (bound.fd >= 0) ::close(bound.fd);
    bound.fd = -1;
    return bound;
  }
  socklen_t length = sizeof address;
  ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length);
  bound.port = ntohs(address.sin_port);
  return bound;
}

// A loopback socket that listens and never accepts: the kernel completes
// the connection, and the request then waits for an answer that never comes.
class SilentListener {
 public:
  SilentListener() {
    const LoopbackSocket bound = bind_loopback();
    fd_ = bound.fd;
    port_ = bound.port;
    if (fd_ < 0 || ::listen(fd_, 16) != 0) throw std::runtime_error("could not listen on loopback");
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts one connection, keeps the request head exactly as it came over the
// wire (httplib trims header values, this does not) and answers `reply`.
class RawCaptureServer {
 public:
  explicit RawCaptureServer(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
      : reply_(std::move(reply)) {
    const LoopbackSocket bound = bind_loopback();
    fd_ = bound.fd;
    port_ = bound.port;
    if (fd_ < 0 || ::listen(fd_, 4) != 0) throw std::runtime_error("could not listen on loopback");
    thread_ = std::thread([this] { serve_once(); });
  }
  ~RawCaptureServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  RawCaptureServer(const RawCaptureServer&) = delete;
  RawCaptureServer& operator=(const RawCaptureServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head up to and including the blank line; waits for it.
  std::string head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void serve_once() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    char buffer[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head_.append(buffer, static_cast<size_t>(n));
    }
    head_ = head_.substr(0, head_.find("\r\n\r\n") + 4);
    ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::string reply_;
  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A web proxy stand-in: keeps the head of every request sent to it and
// answers each with 200 "via proxy", as a forward proxy relays an answer.
class ProxyStandIn {
 public:
  ProxyStandIn() {
    const LoopbackSocket bound = bind_loopback();
    fd_ = bound.fd;
    port_ = bound.port;
    if (fd_ < 0 || ::listen(fd_, 16) != 0) throw std::runtime_error("could not listen on loopback");
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyStandIn() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  ProxyStandIn(const ProxyStandIn&) = delete;
  ProxyStandIn& operator=(const ProxyStandIn&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request heads received so far, without their final blank line.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
        "via proxy";
    while (true) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      timeval patience{5, 0};  // a client that never ends its head does not hold us
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      ::send(client, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// A loopback port that was free a moment ago: connecting to it is refused.
inline int closed_port() {
  const LoopbackSocket bound = bind_loopback();
  if (bound.fd >= 0) ::close(bound.fd);
  return bound.port;
}

}  // namespace tolvaske::testing_support
