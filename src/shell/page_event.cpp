/*
 * Packs an event's name and text into the GVariant dictionary handed to the page call, keeping the
 * payload in one shared buffer.
 */
#include "shell/page_event.h"

namespace tolvaske::shell::page_event {

GBytes* text_bytes(std::string text) {
  // The string moves to its final place before its address is taken, because a short string keeps
  // its characters inside the object.
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void with_arguments(std::string_view name, GBytes* payload, const std::function<void(GVariant*)>& call) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "event", g_variant_new_string(std::string(name).c_str()));
  // Not trusted: GLib checks the text is a proper string before anyone reads it.
  g_variant_dict_insert_value(&dict, "payload", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, payload, FALSE));
  // The new variant is floating; sinking it makes this function the owner, so the unref below
  // balances.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  call(arguments);
  g_variant_unref(arguments);
}

}  // namespace tolvaske::shell::page_event
