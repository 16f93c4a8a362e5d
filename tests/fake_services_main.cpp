// fake_services: the fake relay, central and authentication services of
// tests/fake_services.h as a program, for tests that drive the real window
// and for scripts/try.
//
// Usage: fake_services [--relay-port N] [--central-port N] [--auth-port N] [--control-port N]
//   Every port is on 127.0.0.1; 0 (the default) lets the system choose.
//   When all four listen, one line of JSON goes to standard output:
//     {"auth": 41003, "central": 41002, "control": 41004, "relay": 41001}
//   The authentication base URL is http://127.0.0.1:<auth>/auth; it signs in
//   the operator "operator" with the password "correct horse".
//   The program runs until it is sent SIGTERM or SIGINT, or POST /quit.
//
// Control API, JSON over HTTP on the control port:
//   POST /orders    {"order": {...an order as the relay sends it...},
//                    "files": {"<file_id>": {"base64": "..."} | {"path": "/abs/file.pdf"}}}
//                   adds the order (the relay lists it until "completed" or
//                   "failed" is reported for it) and the bytes of its files.
//                   200 {"ok": true}, or 400 {"error": "..."}.
//   GET  /requests  every request the three services received, service by
//                   service: [{"service": "relay"|"central"|"auth", "method",
//                   "path", "query", "body"}]; "body" is the parsed JSON, or
//                   the text when it is not JSON.
//   POST /replies   {"service": "relay"|"central"|"auth", "method": "PUT",
//                    "path": "/order/job_status", "status": 500,
//                    "body": "{\"message\":\"down\"}", "times": 1, "delay_ms": 0}
//                   the next `times` requests of that route get this answer
//                   (times -1: all of them); 200 {"ok": true}.
//   DELETE /replies drops every scripted answer.
//   GET  /state     {"<order_id>": {"accepted": n, "job_status": "..."}}
//   POST /quit      ends the program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <httplib.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "fake_services.h"

namespace {

using nlohmann::json;
using tolvaske::testing_support::FakeReply;
using tolvaske::testing_support::FakeServices;
using tolvaske::testing_support::RecordedRequest;
using tolvaske::testing_support::Service;

httplib::Server* g_control = nullptr;

void on_signal(int) {
  if (g_control) g_control->stop();
}

std::optional<std::string> from_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n\r ",
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void reply(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

json requests_json(FakeServices& services) {
  json out = json::array();
  for (const auto& [service, name] :
       {std::pair{Service::relay, "relay"}, std::pair{Service::central, "central"}, std::pair{Service::auth, "auth"}}) {
    for (const RecordedRequest& r : services.requests(service)) {
      json body = json::parse(r.body, nullptr, false);
      if (body.is_discarded()) body = r.body;
      out.push_back({{"service", name}, {"method", r.method}, {"path", r.path}, {"query", r.query()}, {"body", body}});
    }
  }
  return out;
}

void add_order(FakeServices& services, const httplib::Request& request, httplib::Response& response) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("order") || !body["order"].is_object())
    return reply(response, 400, {{"error", "expected {\"order\": {...}}"}});
  if (body.contains("files") && body["files"].is_object()) {
    for (const auto& [file_id, source] : body["files"].items()) {
      std::optional<std::string> bytes;
      if (source.contains("base64") && source["base64"].is_string())
        bytes = from_base64(source["base64"].get<std::string>());
      else if (source.contains("path") && source["path"].is_string())
        bytes = read_file(source["path"].get<std::string>());
      if (!bytes) return reply(response, 400, {{"error", "unreadable file " + file_id}});
      services.add_file(file_id, std::move(*bytes));
    }
  }
  services.add_order(body["order"]);
  reply(response, 200, {{"ok", true}});
}

void add_reply(FakeServices& services, const httplib::Request& request, httplib::Response& response) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("method", json()).is_string() || !body.value("path", json()).is_string())
    return reply(response, 400, {{"error", "expected service, method, path"}});
  const std::string named = body.value("service", "central");
  const Service service = named == "relay" ? Service::relay : named == "auth" ? Service::auth : Service::central;
  FakeReply scripted{body.value("status", 200), body.value("body", std::string()), body.value("delay_ms", 0)};
  services.script(service, body["method"].get<std::string>(), body["path"].get<std::string>(), scripted,
                  body.value("times", 1));
  reply(response, 200, {{"ok", true}});
}

int port_arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  FakeServices services(port_arg(argc, argv, "--relay-port"), port_arg(argc, argv, "--central-port"),
                        port_arg(argc, argv, "--auth-port"));
  httplib::Server control;
  control.Post("/orders", [&](const httplib::Request& q, httplib::Response& r) { add_order(services, q, r); });
  control.Get("/requests",
              [&](const httplib::Request&, httplib::Response& r) { reply(r, 200, requests_json(services)); });
  control.Post("/replies", [&](const httplib::Request& q, httplib::Response& r) { add_reply(services, q, r); });
  control.Delete("/replies", [&](const httplib::Request&, httplib::Response& r) {
    services.clear_scripts();
    reply(r, 200, {{"ok", true}});
  });
  control.Get("/state", [&](const httplib::Request&, httplib::Response& r) { reply(r, 200, services.state()); });
  control.Post("/quit", [&](const httplib::Request&, httplib::Response& r) {
    reply(r, 200, {{"ok", true}});
    control.stop();
  });

  const int wanted = port_arg(argc, argv, "--control-port");
  const int control_port =
      wanted == 0 ? control.bind_to_any_port("127.0.0.1") : (control.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (control_port <= 0) {
    std::fprintf(stderr, "fake_services: cannot listen on the control port\n");
    return 1;
  }
  g_control = &control;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  const json ports = {{"relay", services.relay_port()},
                      {"central", services.central_port()},
                      {"auth", services.auth_port()},
                      {"control", control_port}};
  std::printf("%s\n", ports.dump().c_str());
  std::fflush(stdout);
  control.listen_after_bind();
  return 0;
}
