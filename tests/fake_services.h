// A fake relay service, a fake central service and a fake authentication
// service on loopback, for the agent's tests and (through
// tests/fake_services_main.cpp) for tests that drive the real window and for
// scripts/try. All three are real HTTP servers that record every request and
// answer from a small model of the services, unless a test has scripted the
// next answers of a route.
//
// The model:
//   relay   POST /machine_order_sync   {"pending_orders": [every added order the
//                                        central has not finished]}
//   central POST /order/accept          200 for an added order, 404 otherwise
//                                        (or the status answer_accept set)
//           PUT  /order/job_status      200 for an added order (the value is
//                                        kept as its job status), 404 otherwise
//           GET  /file/download_token   {"download_url": "<central>/file/content?file_id=…"}
//                                        for an added file, 404 otherwise
//           GET  /file/content          the file's bytes
//           POST /order/search          {"data": [one row per added order]}
//   auth    POST /auth/refresh-token    the signed-in answer for kOperatorId and
//                                        kOperatorPassword (operator "op1" of
//                                        location "L1"), else 401
//                                        {"message": "Invalid credentials"}
// An order is finished once "completed" or "failed" was reported for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_test_server.h"

namespace tolvaske::testing_support {

enum class Service { relay, central, auth };

// The one operator the fake authentication service knows.
inline constexpr const char* kOperatorId = "operator";
inline constexpr const char* kOperatorPassword = "correct horse";

struct FakeReply {
  int status = 200;
  std::string body;  // sent as application/json
  int delay_ms = 0;  // how long the request is held before the answer
};

class FakeServices {
 public:
  // Ports of the system's choosing when 0.
  explicit FakeServices(int relay_port = 0, int central_port = 0, int auth_port = 0);
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;
  ~FakeServices();

  std::string relay_url() const { return relay_.base_url(); }
  std::string central_url() const { return central_.base_url(); }
  // The authentication base URL, as TOLVASKE_AUTH_URL takes it.
  std::string auth_url() const { return auth_.base_url() + "/auth"; }
  int relay_port() const { return relay_.port(); }
  int central_port() const { return central_.port(); }
  int auth_port() const { return auth_.port(); }

  // An order as the relay sends it (its "order_id", "files" with "file_id",
  // "pay_status", "configuration", ...); a later add of the same id replaces it.
  void add_order(const nlohmann::json& order);
  // The bytes served for a file id.
  void add_file(const std::string& file_id, std::string content);
  // Every acceptance of the order is answered `status` from now on.
  void answer_accept(const std::string& order_id, int status);

  // The next `times` requests of the route get `reply` in place of the model's
  // answer (times < 0: every request from now on). Scripts of a route are
  // used in the order given.
  void script(Service service, const std::string& method, const std::string& path, FakeReply reply, int times = 1);
  void clear_scripts();
  // While a route is held, its requests wait (at most a minute) until it is
  // released.
  void hold(Service service, const std::string& method, const std::string& path);
  void release(Service service, const std::string& method, const std::string& path);
  // Runs `hook` with each request of the route, before it is answered.
  void before(Service service, const std::string& method, const std::string& path,
              std::function<void(const httplib::Request&)> hook);

  std::vector<RecordedRequest> requests(Service service);
  // How many requests of the route are being answered right now, and the
  // most there ever were at once.
  int in_flight(Service service, const std::string& method, const std::string& path);
  int most_in_flight(Service service, const std::string& method, const std::string& path);
  // Every "new_job_status" sent for the order, in the order received.
  std::vector<std::string> reports(const std::string& order_id);
  // Every order id sent to /order/accept, in the order received.
  std::vector<std::string> accepts();
  // The job status the central keeps for the order ("" when none).
  std::string job_status(const std::string& order_id);
  // The model's state as JSON: {"<order_id>": {"accepted": n, "job_status": "…"}}.
  nlohmann::json state();

 private:
  struct Script {
    FakeReply reply;
    int times;
  };
  struct Route {
    std::deque<Script> scripts;
    bool held = false;
    int in_flight = 0;
    int most_in_flight = 0;
    std::function<void(const httplib::Request&)> hook;
  };

  void serve(Service service, const std::string& method, const std::string& path, const httplib::Request& request,
             httplib::Response& response);
  void model_answer(Service service, const std::string& route, const httplib::Request& request,
                    httplib::Response& response);
  Route& route(Service service, const std::string& method, const std::string& path);

  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Route> routes_;  // "relay POST /path"
  std::vector<nlohmann::json> orders_;   // in the order added
  std::map<std::string, std::string> files_;
  std::map<std::string, int> accepted_;
  std::map<std::string, int> accept_status_;  // answered in place of the model's
  std::map<std::string, std::string> job_status_;
  bool closing_ = false;
  RecordingServer relay_;
  RecordingServer central_;
  RecordingServer auth_;
};

}  // namespace tolvaske::testing_support
