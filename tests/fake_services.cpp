/*
 * Three HTTP servers share one in-memory model of orders, files and job statuses, which tests fill
 * and query while agent requests arrive. The constructor binds each route to serve, which counts
 * the request, waits while the route is held, takes a scripted reply if one is queued, runs the
 * hook, and otherwise lets model_answer build the reply. The model and the per-route settings sit
 * behind one mutex, which is released during hooks and delays. Routes are found by a text key, so
 * a test must name method and path exactly as the constructor registers them.
 */
#include "fake_services.h"

#include <chrono>
#include <thread>

namespace tolvaske::testing_support {

namespace {

using nlohmann::json;

const char* name_of(Service service) {
  switch (service) {
    case Service::relay: return "relay";
    case Service::central: return "central";
    case Service::auth: return "auth";
  }
  return "";
}

// Builds the index into routes_, for example "central PUT /order/job_status". The path is the
// registered one, so a query string on the request does not change the key.
std::string key_of(Service service, const std::string& method, const std::string& path) {
  return std::string(name_of(service)) + " " + method + " " + path;
}

// Parsing with exceptions off gives a discarded value for malformed text. It becomes null here, so
// the handlers can go on and read every field as missing.
json body_of(const httplib::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  return body.is_discarded() ? json(nullptr) : body;
}

// A missing key, a value that is not a string and a body that is not an object all give "". The
// contains check must come first, because operator[] on a const json requires the key to exist.
std::string text_at(const json& value, const char* key) {
  return value.is_object() && value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : "";
}

void answer_json(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

bool is_finished(const std::string& job_status) { return job_status == "completed" || job_status == "failed"; }

// The login request carries exactly the id and the password.
void answer_login(const json& body, httplib::Response& response) {
  // The whole object is compared, so an extra field, a missing one or a null body also gets the
  // 401.
  if (body != json{{"id", kOperatorId}, {"key", kOperatorPassword}})
    return answer_json(response, 401, {{"message", "Invalid credentials"}});
  answer_json(
      response, 200,
      {{"success", true},
       {"access_token", "ACCESS-TOKEN-5b1f"},
       {"token", "REFRESH-TOKEN-9e2c"},
       {"token_type", "Bearer"},
       {"expires_in", 3600},
       {"payload",
        {{"u_id", "op1"}, {"u_type", "staff"}, {"permission", {"print"}}, {"business", "B1"}, {"location_id", "L1"}}}});
}

}  // namespace

FakeServices::FakeServices(int relay_port, int central_port, int auth_port)
    : relay_(relay_port), central_(central_port), auth_(auth_port) {
  const auto serve_on = [this](RecordingServer& server, Service service,
                               std::initializer_list<std::pair<const char*, const char*>> routes) {
    for (const auto& [method, path] : routes) {
      // The handler runs long after this loop has ended, so it captures its own copies of the
      // method and path.
      const std::string m = method, p = path;
      server.on(m, p, [this, service, m, p](const httplib::Request& request, httplib::Response& response) {
        serve(service, m, p, request, response);
      });
    }
  };
  serve_on(relay_, Service::relay, {{"POST", "/machine_order_sync"}});
  serve_on(central_, Service::central,
           {{"POST", "/order/accept"},
            {"PUT", "/order/job_status"},
            {"GET", "/file/download_token"},
            {"GET", "/file/content"},
            {"POST", "/order/search"}});
  serve_on(auth_, Service::auth, {{"POST", "/auth/refresh-token"}});
}

// Wakes handlers waiting on a held route, so they need not sit out their minute. The servers are
// declared last in the class and are therefore destroyed first, while the mutex, the condition
// variable and the maps their handlers use still exist.
FakeServices::~FakeServices() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  released_.notify_all();
}

void FakeServices::add_order(const json& order) {
  std::lock_guard lock(mutex_);
  const std::string id = text_at(order, "order_id");
  // Replacing an order moves it to the end of the list but keeps its acceptance count and job
  // status. An order already reported "completed" stays out of the relay's pending list when added
  // again.
  std::erase_if(orders_, [&](const json& known) { return text_at(known, "order_id") == id; });
  orders_.push_back(order);
}

void FakeServices::add_file(const std::string& file_id, std::string content) {
  std::lock_guard lock(mutex_);
  files_[file_id] = std::move(content);
}

void FakeServices::answer_accept(const std::string& order_id, int status) {
  std::lock_guard lock(mutex_);
  accept_status_[order_id] = status;
}

// The caller must hold mutex_. An unknown key creates an empty route, so asking for the counters
// of a route that was never called gives 0.
FakeServices::Route& FakeServices::route(Service service, const std::string& method, const std::string& path) {
  return routes_[key_of(service, method, path)];
}

void FakeServices::script(Service service, const std::string& method, const std::string& path, FakeReply reply,
                          int times) {
  std::lock_guard lock(mutex_);
  route(service, method, path).scripts.push_back({std::move(reply), times});
}

void FakeServices::clear_scripts() {
  std::lock_guard lock(mutex_);
  // Only queued replies are dropped; holds and hooks stay in place.
  for (auto& [key, r] : routes_) r.scripts.clear();
}

void FakeServices::hold(Service service, const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  route(service, method, path).held = true;
}

void FakeServices::release(Service service, const std::string& method, const std::string& path) {
  {
    // The flag changes under the mutex so that a waiter cannot test it, miss the notification and
    // then fall asleep.
    std::lock_guard lock(mutex_);
    route(service, method, path).held = false;
  }
  released_.notify_all();
}

void FakeServices::before(Service service, const std::string& method, const std::string& path,
                          std::function<void(const httplib::Request&)> hook) {
  std::lock_guard lock(mutex_);
  route(service, method, path).hook = std::move(hook);
}

std::vector<RecordedRequest> FakeServices::requests(Service service) {
  switch (service) {
    case Service::relay: return relay_.requests();
    case Service::central: return central_.requests();
    case Service::auth: return auth_.requests();
  }
  return {};
}

int FakeServices::in_flight(Service service, const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  return route(service, method, path).in_flight;
}

int FakeServices::most_in_flight(Service service, const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  return route(service, method, path).most_in_flight;
}

// Reads the recorded requests, not job_status_, so reports answered with a 404 or a scripted reply
// are listed too.
std::vector<std::string> FakeServices::reports(const std::string& order_id) {
  std::vector<std::string> out;
  for (const RecordedRequest& request : central_.requests()) {
    if (request.method != "PUT" || request.path != "/order/job_status") continue;
    const json body = json::parse(request.body, nullptr, false);
    if (text_at(body, "order_id") == order_id) out.push_back(text_at(body, "new_job_status"));
  }
  return out;
}

std::vector<std::string> FakeServices::accepts() {
  std::vector<std::string> out;
  for (const RecordedRequest& request : central_.requests())
    if (request.method == "POST" && request.path == "/order/accept")
      out.push_back(text_at(json::parse(request.body, nullptr, false), "order_id"));
  return out;
}

std::string FakeServices::job_status(const std::string& order_id) {
  std::lock_guard lock(mutex_);
  const auto found = job_status_.find(order_id);
  return found == job_status_.end() ? "" : found->second;
}

json FakeServices::state() {
  std::lock_guard lock(mutex_);
  json out = json::object();
  for (const json& order : orders_) {
    const std::string id = text_at(order, "order_id");
    // operator[] supplies 0 and "" for an order that was never accepted or reported.
    out[id] = {{"accepted", accepted_[id]}, {"job_status", job_status_[id]}};
  }
  return out;
}

void FakeServices::serve(Service service, const std::string& method, const std::string& path,
                         const httplib::Request& request, httplib::Response& response) {
  const std::string key = key_of(service, method, path);
  std::optional<FakeReply> scripted;
  std::function<void(const httplib::Request&)> hook;
  {
    std::unique_lock lock(mutex_);
    Route& r = routes_[key];
    // Counted before the wait, so a test can hold a route and watch in_flight to learn that a
    // request has arrived. With one request inside, a second raises in_flight to 2 and the peak to
    // 2; the peak stays when they leave.
    r.most_in_flight = std::max(r.most_in_flight, ++r.in_flight);
    released_.wait_for(lock, std::chrono::minutes(1), [&] { return !routes_[key].held || closing_; });
    Route& now = routes_[key];
    if (!now.scripts.empty()) {
      Script& next = now.scripts.front();
      scripted = next.reply;
      // With times 2, the first request leaves 1 and the second reaches 0 and removes the script.
      // A negative count is never decremented, so that script stays at the front and later ones
      // wait behind it.
      if (next.times > 0 && --next.times == 0) now.scripts.pop_front();
    }
    hook = now.hook;
  }
  // Runs without the mutex, so a hook may call add_order, script or other methods that lock it.
  if (hook) hook(request);
  if (scripted) {
    if (scripted->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
    response.status = scripted->status;
    response.set_content(scripted->body, "application/json");
  } else {
    // model_answer locks mutex_ itself, so it must be free here. A scripted reply skips this call
    // and leaves the model unchanged: a scripted 200 for an acceptance does not raise the count.
    model_answer(service, key, request, response);
  }
  std::lock_guard lock(mutex_);
  --routes_[key].in_flight;
}

void FakeServices::model_answer(Service service, const std::string& key, const httplib::Request& request,
                                httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const json body = body_of(request);
  const auto known = [this](const std::string& id) {
    for (const json& order : orders_)
      if (text_at(order, "order_id") == id) return true;
    return false;
  };
  if (service == Service::auth) {
    answer_login(body, response);
  } else if (service == Service::relay) {
    json pending = json::array();
    // Acceptance does not remove an order from the list; only the status does. One reported as
    // "printing" is still sent, one reported as "failed" is not.
    for (const json& order : orders_)
      if (!is_finished(job_status_[text_at(order, "order_id")])) pending.push_back(order);
    answer_json(response, 200, {{"pending_orders", pending}});
  } else if (key.ends_with("POST /order/accept")) {
    const std::string id = text_at(body, "order_id");
    // Checked before the order is looked up, so the set status also applies to an id that was
    // never added, and the acceptance is not counted.
    if (const auto set = accept_status_.find(id); set != accept_status_.end())
      return answer_json(response, set->second, {{"message", "refused"}});
    if (!known(id)) return answer_json(response, 404, {{"message", "order not found"}});
    ++accepted_[id];
    answer_json(response, 200, {{"success", true}});
  } else if (key.ends_with("PUT /order/job_status")) {
    const std::string id = text_at(body, "order_id");
    if (!known(id)) return answer_json(response, 404, {{"message", "order not found"}});
    // Any text is stored as it comes, and a later report overwrites the earlier one.
    job_status_[id] = text_at(body, "new_job_status");
    answer_json(response, 200, {{"success", true}});
  } else if (key.ends_with("GET /file/download_token")) {
    const std::string file_id = request.get_param_value("file_id");
    if (!files_.contains(file_id)) return answer_json(response, 404, {{"message", "file not found"}});
    // The link leads back to this central server, so the download passes through serve as well and
    // can be held or scripted.
    answer_json(response, 200, {{"download_url", central_.base_url() + "/file/content?file_id=" + file_id}});
  } else if (key.ends_with("GET /file/content")) {
    const auto file = files_.find(request.get_param_value("file_id"));
    if (file == files_.end()) return answer_json(response, 404, {{"message", "file not found"}});
    response.status = 200;
    response.set_content(file->second, "application/pdf");
  } else {  // POST /order/search
    json rows = json::array();
    for (const json& order : orders_) {
      // A copy, so that erasing fields for the search row leaves the stored order whole for the
      // relay's answer.
      json row = order;
      row.erase("files");
      row.erase("configuration");
      const std::string status = job_status_[text_at(order, "order_id")];
      row["job_status"] = status.empty() ? "waiting" : status;
      rows.push_back(row);
    }
    answer_json(response, 200, {{"data", rows}});
  }
}

}  // namespace tolvaske::testing_support
