/*
 * Turns the page's dialog options into a native GTK file chooser, and the user's response into a
 * list of paths. open_files returns once the dialog is shown; the callback waits on the heap until
 * answered takes it back and runs it. With a test path the callback runs before open_files
 * returns, and no dialog is made.
 */
#include "shell/dialog.h"

#include <cctype>

#include "shell/automation.h"

namespace tolvaske::shell::dialog {

namespace {

using Done = std::function<void(std::vector<std::string>)>;

// "*.pdf" matching "a.PDF" as well: GTK's patterns are case sensitive.
std::string any_case_pattern(const std::string& extension) {
  // Letters become two-case classes and pattern signs are bracketed to stand for themselves: "pdf"
  // gives "*.[pP][dD][fF]", and "a?" gives "*.[aA][?]".
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c))
      pattern += {'[', static_cast<char>(std::tolower(c)), static_cast<char>(std::toupper(c)), ']'};
    else if (c == '*' || c == '?' || c == '[' || c == ']')
      pattern += {'[', static_cast<char>(c), ']'};
    else
      pattern += static_cast<char>(c);
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<protocol::FileFilter>& filters) {
  for (const protocol::FileFilter& given : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, given.name.c_str());
    // A lone "*" must bypass the escaping, which would turn it into "*.[*]" and match only names
    // ending in a literal star.
    for (const std::string& extension : given.extensions)
      gtk_file_filter_add_pattern(filter, extension == "*" ? "*" : any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void answered(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::vector<std::string> paths;
  // Any other response, such as cancelling, leaves the list empty, and the callback still runs.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* at = names; at; at = at->next) paths.emplace_back(static_cast<char*>(at->data));
    g_slist_free_full(names, g_free);
  }
  // Drops the reference open_files got on creating the dialog; the paths are already copied out.
  g_object_unref(native);
  (*done)(std::move(paths));
}

}  // namespace

void open_files(GtkWindow* parent, const protocol::DialogOptions& options, Done done) {
  if (auto path = automation::test_open_file()) return done({*path});
  GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                                             parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), options.multiple);
  add_filters(GTK_FILE_CHOOSER(native), options.filters);
  g_signal_connect(native, "response", G_CALLBACK(answered), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace tolvaske::shell::dialog
