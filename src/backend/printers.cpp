/*
 * Keeps the stored printer profiles up to date and picks a printer for an order. Edits of a known
 * profile go through change(), except put, which replaces the whole profile, and
 * absorb_discovered, which must also create missing ones. The operational flag is a stored result:
 * edits of state, configuration or page count recompute it last, and select_printer only reads it.
 * A refresh runs from refresh_all through the printer query and snapshot_from_info to store_state,
 * or to store_unreachable when the query fails. Selection works on the list it is given and
 * reserves nothing; the hold on an order is made separately by attach_order.
 */
#include "backend/printers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clock.h"
#include "storage/agent_dir.h"
#include "utf8.h"

namespace tolvaske::backend::printers {

using models::Json;
using models::PrinterProfile;

// Configuration's enabled flag is not part of this rule, so a disabled printer can still be
// operational; select_printer tests both.
bool is_operational(const PrinterProfile& profile) {
  const auto& state = profile.state.printer_state;
  return (state == "idle" || state == "processing") && profile.state.printer_accepting_jobs == true &&
         profile.config.page_count > 0;
}

namespace {

std::string not_found(const std::string& name) { return fmt::format("printer '{}' not found", name); }

void report_persist_failure(const std::string& name, const std::string& error) {
  fmt::print(stderr, "[PRINTERS] failed to persist {}: {}\n", name, error);
}

// One locked read-modify-write of a stored profile: `edit` changes the fresh
// profile and says whether to store it. Returns the profile as it was meant
// to be stored (a failed write goes only to standard error), or nothing when
// the printer is missing or `edit` declined.
std::optional<PrinterProfile> change(storage::JsonStore& store, const std::string& name,
                                     const std::function<bool(PrinterProfile&)>& edit,
                                     std::optional<std::string>* failure = nullptr) {
  // Filled inside the callback, before the write is known to have worked, which is why a failed
  // save still yields the edited profile.
  std::optional<PrinterProfile> meant;
  auto stored =
      store.update<PrinterProfile>(name, [&](std::optional<PrinterProfile> current) -> std::optional<PrinterProfile> {
        // The edit works on the callback's own copy, so whatever a declining edit did to it is
        // dropped.
        if (!current || !edit(*current)) return std::nullopt;
        meant = current;
        return current;
      });
  if (!stored) {
    report_persist_failure(name, stored.error());
    // Set only on an error, so the caller must pass it in empty to tell the two outcomes apart.
    if (failure) *failure = stored.error();
  }
  return meant;
}

// ---- configuration patch

const Json* member(const Json& patch, const char* key) {
  // The pointer returned points into the patch and lasts only as long as it. A missing key and a
  // patch that is not an object look the same to the callers: the field stays as it was.
  if (!patch.is_object()) return nullptr;
  auto it = patch.find(key);
  return it == patch.end() ? nullptr : &*it;
}

void patch_flag(const Json& patch, const char* key, bool& field, bool inverted = false) {
  // With inverted set, the stored value is the opposite of the given one: "disabled": true gives
  // true != true, so enabled becomes false.
  if (const Json* v = member(patch, key); v && v->is_boolean()) field = v->get<bool>() != inverted;
}

void patch_nickname(const Json& patch, std::string& nickname) {
  const Json* v = member(patch, "nickname");
  if (!v || !v->is_string()) return;
  // The trimmed text is a view into the patch, copied only on assignment. A nickname of blanks
  // alone leaves the old one in place.
  std::string_view trimmed = utf8::trim(v->get_ref<const std::string&>());
  if (!trimmed.empty()) nickname = std::string(trimmed);
}

// null clears it; a whole number without fraction or exponent within the
// signed 64-bit range sets it; anything else leaves it.
void patch_priority(const Json& patch, std::optional<int64_t>& priority) {
  const Json* v = member(patch, "priority");
  if (!v) return;
  if (v->is_null()) {
    priority.reset();
  } else if (v->is_number_unsigned()) {
    // Unsigned values are tested first because the integer test below accepts them too. Without
    // the bound, 9223372036854775808 would turn negative in the cast and put the printer ahead of
    // the others; here it is ignored. Negative numbers reach the last branch.
    if (v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      priority = static_cast<int64_t>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    priority = v->get<int64_t>();
  }
}

void patch_price(const Json& patch, const char* key, double& price) {
  const Json* v = member(patch, key);
  if (!v || !v->is_number()) return;
  const double value = v->get<double>();
  if (value >= 0) price = value == 0 ? 0.0 : value;  // minus zero is stored as zero
}

// Fields are patched independently, and one of the wrong type is skipped without an error.
// "disabled" comes after "enabled" and so wins: a patch with both set to true leaves the printer
// disabled.
void apply_patch(const Json& patch, models::PrinterConfig& config) {
  patch_flag(patch, "enabled", config.enabled);
  patch_flag(patch, "disabled", config.enabled, true);
  patch_flag(patch, "duplex", config.duplex);
  patch_flag(patch, "color", config.color);
  patch_nickname(patch, config.nickname);
  patch_priority(patch, config.priority);
  patch_price(patch, "single_black", config.single_black);
  patch_price(patch, "double_black", config.double_black);
  patch_price(patch, "single_color", config.single_color);
  patch_price(patch, "double_color", config.double_color);
}

// ---- state

std::string state_name(int32_t state) {
  // These are IPP printer-state values. Any other number becomes "unknown", which is_operational
  // rejects.
  switch (state) {
    case 3: return "idle";
    case 4: return "processing";
    case 5: return "stopped";
    default: return "unknown";
  }
}

// A decimal number such as "85", "-1", "+2.5" or "1e2", blanks around it
// allowed; not "inf" or "nan".
std::optional<double> decimal_number(std::string_view text) {
  text = utf8::trim(text);
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. The second
  // test keeps "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "85%", and the finite test refuses "inf" and "nan",
  // which from_chars itself accepts.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// ---------------------------------------------------------------- the registry

PrinterStore PrinterStore::open(const platform::AppContext& app) {
  return PrinterStore(storage::JsonStore(storage::agent_path(app, "machines.json", "machines.json")));
}

// Overwrites everything stored under the name, orders held and counters included, and stores
// operational as given, without recomputing it.
void PrinterStore::put(const PrinterProfile& profile) {
  if (auto stored = store_.set(profile.name, profile); !stored) report_persist_failure(profile.name, stored.error());
}

std::optional<PrinterProfile> PrinterStore::get(const std::string& name) const {
  return store_.get<PrinterProfile>(name);
}

std::vector<PrinterProfile> PrinterStore::all() const {
  auto entries = store_.snapshot<PrinterProfile>();
  std::vector<PrinterProfile> profiles;
  profiles.reserve(entries->size());
  for (const auto& [name, profile] : *entries) profiles.push_back(profile);
  return profiles;
}

// An order already listed declines the edit, so attaching twice writes nothing and adds no
// duplicate; detach_order can therefore stop at the first match.
void PrinterStore::attach_order(const std::string& name, const std::string& order_id) {
  change(store_, name, [&](PrinterProfile& profile) {
    auto& ids = profile.active_orders;
    if (std::find(ids.begin(), ids.end(), order_id) != ids.end()) return false;
    ids.push_back(order_id);
    return true;
  });
}

std::expected<void, std::string> PrinterStore::detach_order(const std::string& name, const std::string& order_id) {
  std::optional<std::string> failure;
  change(
      store_, name,
      [&](PrinterProfile& profile) {
        auto& ids = profile.active_orders;
        auto it = std::find(ids.begin(), ids.end(), order_id);
        // An order that is not held counts as released: the edit declines without setting a
        // failure of its own.
        if (it == ids.end()) return false;
        ids.erase(it);
        return true;
      },
      &failure);
  if (failure) return std::unexpected(*failure);
  return {};
}

void PrinterStore::record_success(const std::string& name) {
  change(store_, name, [](PrinterProfile& profile) {
    ++profile.successful_jobs;
    return true;
  });
}

std::expected<PrinterProfile, std::string> PrinterStore::set_page_count(const std::string& name, uint32_t page_count) {
  auto changed = change(store_, name, [&](PrinterProfile& profile) {
    profile.config.page_count = page_count;
    profile.last_configured = models::now_millis();
    // Must follow the new page count, since the rule reads it: a count of 0 makes the printer not
    // operational at once.
    profile.operational = is_operational(profile);
    return true;
  });
  // The edit never declines, so an empty result is reported as an unknown printer, while a profile
  // whose save failed is still returned as changed.
  if (!changed) return std::unexpected(not_found(name));
  return std::move(*changed);
}

void PrinterStore::decrement_page_count(const std::string& name, uint32_t pages) {
  if (pages == 0) return;
  change(store_, name, [&](PrinterProfile& profile) {
    auto& count = profile.config.page_count;
    // Stops at zero instead of wrapping: 10 left less 3 gives 7, but 2 left less 3 gives 0, after
    // which select_printer passes the printer over.
    count = count > pages ? count - pages : 0;
    profile.operational = is_operational(profile);
    return true;
  });
}

std::expected<PrinterProfile, std::string> PrinterStore::update_config(const std::string& name, const Json& patch) {
  auto changed = change(store_, name, [&](PrinterProfile& profile) {
    apply_patch(patch, profile.config);
    profile.last_configured = models::now_millis();
    profile.operational = is_operational(profile);
    return true;
  });
  if (!changed) return std::unexpected(not_found(name));
  return std::move(*changed);
}

void PrinterStore::absorb_discovered(const std::vector<models::PrinterInfo>& printers) {
  for (const models::PrinterInfo& info : printers) {
    if (info.name.empty() || info.uri.empty()) continue;
    auto stored = store_.update<PrinterProfile>(
        info.name, [&](std::optional<PrinterProfile> current) -> std::optional<PrinterProfile> {
          if (current) {
            // A known printer at the same address needs no write. When the address changed, only
            // that is replaced, so its configuration, orders and counters survive rediscovery.
            if (current->uri == info.uri) return std::nullopt;
            current->uri = info.uri;
            return current;
          }
          PrinterProfile fresh;
          fresh.name = info.name;
          fresh.uri = info.uri;
          fresh.config = models::PrinterConfig::defaults();
          // A first guess from the number of markers: one means no color, four mean color. It is
          // made only on creation, so a later patch of "color" is not undone by the next
          // discovery.
          fresh.config.color = info.marker_names.size() > 1;
          fresh.state = snapshot_from_info(info);
          fresh.last_state_checked = models::now_millis();
          return fresh;
        });
    // A failed save does not end the loop; the remaining printers are still absorbed.
    if (!stored) report_persist_failure(info.name, stored.error());
  }
}

std::optional<PrinterProfile> PrinterStore::store_state(const std::string& name,
                                                        const models::PrinterStateSnapshot& state, int64_t checked_at) {
  return change(store_, name, [&](PrinterProfile& profile) {
    profile.state = state;
    profile.last_state_checked = checked_at;
    profile.operational = is_operational(profile);
    return true;
  });
}

// Either of the two state changes alone makes the printer not operational. The next answered query
// replaces the whole state through store_state, which lets the printer come back.
std::optional<PrinterProfile> PrinterStore::store_unreachable(const std::string& name, int64_t checked_at) {
  return change(store_, name, [&](PrinterProfile& profile) {
    profile.state.printer_state = "stopped";
    profile.state.printer_accepting_jobs = false;
    profile.last_state_checked = checked_at;
    profile.operational = is_operational(profile);
    return true;
  });
}

// ---------------------------------------------------------------- selection and refresh

std::optional<PrinterProfile> select_printer(const std::vector<PrinterProfile>& profiles, std::string_view order_id) {
  // Points into the caller's list to avoid copying profiles while sorting; only the chosen one is
  // copied on return.
  std::vector<const PrinterProfile*> eligible;
  for (const PrinterProfile& p : profiles) {
    if (p.config.enabled && p.operational &&
        std::find(p.active_orders.begin(), p.active_orders.end(), order_id) == p.active_orders.end())
      eligible.push_back(&p);
  }
  // Absent priorities count as the largest value: 5, absent and -1 are tried as -1, 5, absent. The
  // sort must be stable for equal priorities to keep the list's order.
  auto key = [](const PrinterProfile* p) { return p->config.priority.value_or(std::numeric_limits<int64_t>::max()); };
  std::stable_sort(eligible.begin(), eligible.end(),
                   [&](const PrinterProfile* a, const PrinterProfile* b) { return key(a) < key(b); });
  if (eligible.empty()) return std::nullopt;
  return *eligible.front();
}

models::PrinterStateSnapshot snapshot_from_info(const models::PrinterInfo& info) {
  models::PrinterStateSnapshot snapshot;
  snapshot.printer_state = state_name(info.state);
  snapshot.printer_state_reasons =
      info.state_reasons.empty() ? "none" : fmt::format("{}", fmt::join(info.state_reasons, ","));
  // The first level that reads as a number wins: "", "85", "40" gives 85. When none does, the
  // snapshot keeps its default level.
  for (const std::string& level : info.marker_levels) {
    if (auto value = decimal_number(level)) {
      snapshot.printer_marker_level = *value;
      break;
    }
  }
  snapshot.printer_accepting_jobs = info.accepting_jobs;
  return snapshot;
}

std::vector<PrinterProfile> refresh_all(const platform::AppContext& app, const ipp::Limits& limits) {
  PrinterStore store = PrinterStore::open(app);
  std::vector<PrinterProfile> refreshed;
  // One query at a time; each write takes the profile as it stands after
  // the query, so changes made meanwhile by others survive.
  for (const PrinterProfile& profile : store.all()) {
    auto info = ipp::query_printer_status(profile.uri, limits);
    // Taken after the query, which may be slow, so the time stored is that of the answer or
    // failure, not of the request.
    const int64_t now = models::now_millis();
    auto stored = info ? store.store_state(profile.name, snapshot_from_info(*info), now)
                       : store.store_unreachable(profile.name, now);
    // Empty when the printer was removed during its query; it is then left out of the result and
    // not created again.
    if (stored) refreshed.push_back(std::move(*stored));
  }
  return refreshed;
}

}  // namespace tolvaske::backend::printers
